#pragma once

#include "DownloadMeter.h"
#include "DownloadRun.h"
#include "Endpoints.h"
#include "FixScript.h"
#include "PackageDownload.h"
#include "ProcessContext.h"
#include "UpdateCheck.h"

#include "InstalledVersions.h"
#include "TrustedKeys.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QVector>

#include <functional>
#include <memory>
#include <vector>

class InstallationRun;
class QThread;
class RunHost;
class Update;
class UpdaterLock;

// The hub of one update run: owns the available updates, checks for them, downloads their
// packages and installs them, and reports to the windows through its signals. What it has to
// tell or ask the user goes through its RunHost; it shows no window itself.
class VeskUpdaterEngine : public QObject
{
    Q_OBJECT

public:
    enum DownloadState { Idle = 0, Sizing = 1, Downloading = 2, Aborted = 3 };

    VeskUpdaterEngine();
    ~VeskUpdaterEngine() override;

    bool checkUpdates();
    bool updatesAvailable();
    QVector<Update *> getUpdates() const;
    QString getLog() const;

    QString getDownloadDir() const { return downloadDir; }
    // Where the package of the update at index is stored, below the download directory.
    QString getArchiveFile(int index) const { return archiveFile(index); }
    // Tests and tools run the engine on behalf of another installation than the running binary.
    void setProcessContext(const ProcessContext &context) { process = context; }
    // Without a host nothing is shown, the answer to every question is Abort, and the process
    // is neither ended nor restarted.
    void setHost(RunHost *runHost) { host = runHost; }
    // Tests point the check at a server of their own and shorten its waits.
    UpdateCheck &updateCheck() { return check; }
    void setFixScriptLimit(int ms) { fixScriptLimitMs = ms; }
    // How long the client may take to prove, after an installation, that it starts.
    void setTrialLimit(int ms) { trialLimitMs = ms; }
    // Whether a package needs a signature when no update key is installed; the build decides
    // by default (VESK_REQUIRE_SIGNATURES).
    void setSignaturesRequired(bool required) { signaturesRequired = required; }
    // How downloads wait for a stalled server and try again.
    void setDownloadPolicy(const PackageDownload::Policy &policy) { downloadPolicy = policy; }
    // Tests serve packages from a port of their own.
    void setPackagePort(quint16 port) { packagePort = port; }
    // How many packages are fetched at once (DownloadRun::DefaultParallel unless set).
    void setParallelDownloads(int packages) { parallelDownloads = packages; }
    // Bytes, speed and time left of the download, for the download window.
    const DownloadMeter &getDownloadMeter() const { return meter; }
    // What the user is told when a rollback could not put everything back.
    static QString rollbackFailedText(const QString &backups);

    bool installSuccess = false;

signals:
    void downloadProgress(int done);
    void downloadFile(const QString &name);
    void downloadFinished();
    void installProgress(int done);
    void installFile(const QString &name);
    void installFinished();
    void error(const QString &str);

public slots:
    void beginDownload();
    void abortDownload();
    void installUpdates();

private slots:
    // The download run's reports, passed on to the windows.
    void requestFinished();
    void dataReadProgress(int percent);
    void responseHeaderReceived();
    void packageInstalled(bool success);
    void rolledBack();
    void runCommitted();

private:
    void clearUpdates();
    bool takeLock();
    bool recoverInterruptedRun();
    QString archiveFile(int index) const;
    QString rootOf(const Update *update) const;
    TrustedKeys trustedKeys() const;
    bool verifying() const;

    void downloadFailed(const QString &reason);

    void failRun(const QString &name, const QString &detail);
    void startTrial();
    void trialEnded(const QString &verdict);
    void writeLog();
    void runFixScript(const std::function<void()> &then);
    void runBeside(const std::function<void()> &work, const std::function<void()> &done);
    void endRun();
    QString programTitle() const;

    UpdateCheck check;
    QNetworkAccessManager http;
    QString log;
    QVector<Update *> updates;
    QString downloadDir;
    std::unique_ptr<DownloadRun> download;
    InstalledVersions installed;
#ifdef VESK_REQUIRE_SIGNATURES
    bool signaturesRequired = true;
#else
    bool signaturesRequired = false;
#endif
    PackageDownload::Policy downloadPolicy;
    quint16 packagePort = Endpoints::PackagePort;
    int parallelDownloads = DownloadRun::DefaultParallel;
    DownloadMeter meter;
    DownloadState state = Idle;
    ProcessContext process;
    RunHost *host = nullptr;
    int fixScriptLimitMs = FixScript::DefaultLimitMs;
    int trialLimitMs = Endpoints::TrialWaitMs;
    std::unique_ptr<InstallationRun> run;
    QThread *worker = nullptr;
    bool retry = false;
    // The installed files did not prove themselves: fix.sh runs again for the restored ones.
    bool trialFailed = false;
    // The process ends once the run has ended, never while a box of it is still to be shown.
    bool quitAtEnd = false;
    // Held from the update check to the end of the run: one updater at a time.
    std::shared_ptr<UpdaterLock> lock;
};
