#pragma once

#include "ArchiveFile.h"
#include "FileChange.h"
#include "InstallPlan.h"
#include "PackageFailure.h"
#include "Recovery.h"
#include "Transaction.h"
#include "TrustedKeys.h"
#include "VeskUpdatePackage.h"

#include <QList>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class UpdaterLock;
class Update;

// The installation of the downloaded packages of one run. Every package is staged and checked
// first, on the file system of each target, and only then are the files of the installation
// changed, each in one step, under a journal; a failure is reported as a value and the rollback
// is a step of its own. Blocks while it works.
class Installation
{
public:
    struct Package
    {
        const Update *update;
        QString archive;
        QString root; // empty when the component has none
        // The version the client reported for the component; empty when it reported none.
        QString installedVersion = {};
        // The archive's detached signature, when one was fetched, and the archive's hash when
        // it was taken as the archive arrived (otherwise it is taken from the open archive).
        QString signature = {};
        QByteArray archiveHash = {};
        // The archive as its download left it open; without it the archive is opened by name,
        // once.
        std::shared_ptr<ArchiveFile> opened = {};
        // For a delta package, the version it installs over (the installed one); its signature
        // must name that base. Empty for a whole package.
        QString deltaBase = {};
    };

    struct Observer
    {
        std::function<void(int package)> packageStarted;
        // The share of the whole run done, in percent; it only grows.
        std::function<void(int percent)> progress;
    };

    // home is the user's home directory, below which plug-ins and the journal live.
    Installation(const QList<Package> &packages, const QString &home);
    ~Installation();

    static QString pluginRoot(const QString &home);
    static QString homeStaging(const QString &home);
    static QString applicationStaging(const QString &root);

    // Rolls back a run that an earlier process left unfinished. root is the application's
    // installation root, when known. keptIn names where the backups are kept after a failed
    // recovery, or the directory that was refused.
    static Recovery::Outcome recover(const QString &home, const QString &root,
                                     QStringList *keptIn = nullptr,
                                     const Transaction::Hook &hook = {});

    // Once the user has been told that an interrupted run was put back.
    static void acknowledgeRecovery(const QString &home);

    // Called after each package is staged and after every change to the installation.
    void setHook(const Transaction::Hook &hook) { afterChange = hook; }
    // With keys, or when signatures are required, every package must carry a valid signature
    // by one of the keys before its archive is opened.
    void setTrust(const TrustedKeys &trusted, bool required)
    {
        keys = trusted;
        signaturesRequired = required;
    }

    // Stages every package and puts every file in place. False after a failure; nothing of
    // the installation is changed by a failure before the first change, and rollBack() undoes
    // the rest. After success the run stays undoable until commit(): the journal and every
    // backup are kept, so that an interruption before then is rolled back at the next start.
    bool install(const Observer &observer);
    // After install() failed with a failure that drops a delta (failure().dropsDelta()), the
    // package it failed on is installed from full instead, a whole package of the same update:
    // what was staged of the packages before it is kept, and the next install() goes on from
    // there. False, changing nothing, when the run is not in that state or full is a delta.
    bool replaceDelta(int index, const Package &full);
    // Makes the installed run final: the changes durable, the journal "done", the backups gone.
    void commit();
    // Undoes everything the run changed; packageDone is told each package, the last first.
    // Returns the packages not put back completely, whose backups are then kept.
    QList<int> rollBack(const std::function<void(int package)> &packageDone);

    int count() const { return int(packages.size()); }
    const PackageFailure &failure() const { return failure_; }
    int failedPackage() const { return failedPackage_; }
    // Whether the run failed because a package names a component it cannot install (no root,
    // unknown type), rather than for anything the installation met.
    bool failedByRefusal() const
    {
        return failedPackage_ >= 0 && size_t(failedPackage_) < staged.size() &&
               staged.at(size_t(failedPackage_))->isRefused();
    }
    const VeskUpdatePackage &package(int index) const { return *staged.at(size_t(index)); }
    QString backupsOf(int package) const;

    // Why the run does not touch dir: it is not a directory of the user's own.
    static PackageFailure unusableStaging(const QString &dir);

    // Every staging directory a run with these roots may use: the journal's, each root's, and
    // one at each mount point below them.
    static QStringList stagingDirectories(const QString &home, const QStringList &roots);

private:
    bool begin();
    bool openArchives();
    bool stageAll(const Observer &observer);
    bool roomForStaging();
    PackageFailure checkVersion(int index) const;
    PackageFailure checkSignature(int index) const;
    PackageFailure stageOne(int index, const Observer &observer);
    PackageFailure extract(int index, const Observer &observer);
    bool placeAll();
    PackageFailure place(int index, QList<FileChange> &changes) const;
    bool plan();
    bool applyAll(const Observer &observer);
    void fail(int package, const PackageFailure &failure);
    void report(const Observer &observer, double percent);
    QString stagingOf(const QString &root) const;
    QStringList roots() const;

    QList<Package> packages;
    QString home;
    std::vector<std::unique_ptr<VeskUpdatePackage>> staged;
    // The work directory of each staged package.
    QStringList workDirs;
    QList<QList<FileChange>> placed;
    std::unique_ptr<Transaction> transaction;
    Transaction::Hook afterChange;
    TrustedKeys keys;
    bool signaturesRequired = false;
    PackageFailure failure_;
    int failedPackage_ = -1;
    int lastPercent = 0;
    // Set by replaceDelta(): the next install() goes on from the replaced package.
    bool goesOn = false;
    // Held from the start of the installation to its end or the end of its rollback.
    std::shared_ptr<UpdaterLock> lock;
};
