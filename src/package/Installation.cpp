#include "Installation.h"

#include "ArchiveExtractor.h"
#include "MountPoints.h"
#include "PackageFiles.h"
#include "PackageSignature.h"
#include "StagingArea.h"
#include "UpdaterLock.h"

#include "Update.h"
#include "VersionNumber.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QMap>
#include <QStorageInfo>

#include <cmath>

PackageFailure Installation::unusableStaging(const QString &dir)
{
    return {QT_TRANSLATE_NOOP("translation",
                              "%1 is not a directory of your own: it is a symbolic link, another "
                              "kind of file or another user's. The updater leaves it as it is; "
                              "remove it and start the update again."),
            {dir}};
}

Installation::Installation(const QList<Package> &packages, const QString &home)
    : packages(packages), home(home)
{
}

Installation::~Installation() = default;

QString Installation::pluginRoot(const QString &home)
{
    return home + QLatin1String("/.Vesknet/plugins/");
}

QString Installation::homeStaging(const QString &home)
{
    return home + QLatin1String("/.Vesknet/.vesk-update");
}

QString Installation::applicationStaging(const QString &root)
{
    return root + QLatin1String("/.vesk-update");
}

QStringList Installation::stagingDirectories(const QString &home, const QStringList &roots)
{
    QStringList dirs{homeStaging(home)};
    QStringList holders{home + QLatin1String("/.Vesknet")};
    for (const QString &root : roots) {
        if (root.isEmpty() || root == pluginRoot(home))
            continue;
        dirs.append(applicationStaging(root));
        holders.append(root);
    }
    for (const QString &holder : std::as_const(holders)) {
        const QStringList points = MountPoints::below(holder);
        for (const QString &point : points)
            dirs.append(StagingArea::inside(point));
    }
    dirs.removeDuplicates();
    return dirs;
}

Recovery::Outcome Installation::recover(const QString &home, const QString &root,
                                        QStringList *keptIn, const Transaction::Hook &hook)
{
    const UpdaterLock::Attempt attempt = UpdaterLock::acquire(home);
    if (!attempt.lock)
        return Recovery::Outcome::Busy;
    const QStringList dirs =
        stagingDirectories(home, root.isEmpty() ? QStringList() : QStringList{root});
    Recovery recovery(dirs.first(), dirs.mid(1));
    recovery.setHook(hook);
    const Recovery::Outcome outcome = recovery.run();
    if (keptIn)
        *keptIn = recovery.keptIn();
    return outcome;
}

void Installation::acknowledgeRecovery(const QString &home)
{
    Recovery::acknowledge(homeStaging(home));
}

// The plug-ins' staging directory holds the journal; the application's lies in its root, on
// the same file system as the files it replaces.
QString Installation::stagingOf(const QString &root) const
{
    return root == pluginRoot(home) ? homeStaging(home) : applicationStaging(root);
}

QStringList Installation::roots() const
{
    QStringList all;
    for (const Package &package : packages)
        all.append(package.root);
    return all;
}

QString Installation::backupsOf(int package) const
{
    QStringList places{stagingOf(packages.at(package).root)};
    for (const FileChange &change : placed.value(package)) {
        if (!change.staging.isEmpty() && !places.contains(change.staging))
            places.append(change.staging);
    }
    for (QString &place : places)
        place = QDir::cleanPath(place + QLatin1String("/backup"));
    return places.join(QStringLiteral(", "));
}

bool Installation::install(const Observer &observer)
{
    if (packages.isEmpty())
        return true;
    // A run that goes on after a delta was replaced holds its lock, and the packages before
    // the replaced one are staged already.
    const bool started = goesOn;
    goesOn = false;
    return (started || begin()) && openArchives() && stageAll(observer) && placeAll() && plan() &&
           applyAll(observer);
}

bool Installation::replaceDelta(int index, const Package &full)
{
    if (transaction || !lock || !failure_.dropsDelta() || failedPackage_ != index ||
        size_t(index) + 1 != staged.size() || !full.deltaBase.isEmpty())
        return false;
    // Nothing of the installation was touched: what the delta staged goes.
    if (workDirs.size() > index) {
        PackageFiles::removeTree(workDirs.at(index));
        workDirs.resize(index);
    }
    staged.pop_back();
    packages[index] = full;
    failure_ = {};
    failedPackage_ = -1;
    goesOn = true;
    return true;
}

void Installation::commit()
{
    if (transaction)
        transaction->finish();
    lock.reset();
}

void Installation::fail(int package, const PackageFailure &failure)
{
    failedPackage_ = package;
    failure_ = failure;
}

// Only one updater works on the staging directories, and only on ones that are really its own.
bool Installation::begin()
{
    const UpdaterLock::Attempt attempt = UpdaterLock::acquire(home);
    if (attempt.state == UpdaterLock::State::Failed) {
        fail(0, PackageFailure::cannotCreate(UpdaterLock::path(home), attempt.reason));
        return false;
    }
    if (attempt.state == UpdaterLock::State::Busy) {
        fail(0, {QT_TRANSLATE_NOOP("translation", "Another update is in progress."), {}});
        return false;
    }
    const QString journalDir = homeStaging(home);
    const QStringList dirs = stagingDirectories(home, roots());
    const QString unusable = StagingArea::firstUnusable(dirs);
    if (!unusable.isEmpty()) {
        fail(0, unusableStaging(unusable));
        return false;
    }
    if (QFileInfo::exists(Transaction::journalPath(journalDir))) {
        // An interrupted run still waits for its recovery.
        fail(0, {QT_TRANSLATE_NOOP("translation", "Cannot run update!"), {}});
        return false;
    }
    lock = attempt.lock;
    // What an earlier run left staged must never be taken for this run's files.
    StagingArea::remove(dirs, journalDir);
    return true;
}

// Each archive is opened once, here or by its download, and read through that one open file
// from its check to its extraction.
bool Installation::openArchives()
{
    for (int i = int(staged.size()); i < int(packages.size()); ++i) {
        Package &package = packages[i];
        if (!package.opened)
            package.opened = std::make_shared<ArchiveFile>(ArchiveFile::open(package.archive));
    }
    return roomForStaging();
}

bool Installation::stageAll(const Observer &observer)
{
    for (int i = int(staged.size()); i < int(packages.size()); ++i) {
        const Package &package = packages.at(i);
        staged.push_back(std::make_unique<VeskUpdatePackage>(package.update, package.root));
        staged.back()->setDeltaBase(package.deltaBase);
        if (observer.packageStarted)
            observer.packageStarted(i);
        if (const PackageFailure failure = stageOne(i, observer)) {
            fail(i, failure);
            return false;
        }
        if (afterChange)
            afterChange();
    }
    return true;
}

PackageFailure Installation::stageOne(int index, const Observer &observer)
{
    const Package &package = packages.at(index);
    if (staged.at(size_t(index))->isRefused())
        return {QT_TRANSLATE_NOOP("translation", "Cannot run update!"), {}};
    if (PackageFailure refusal = checkVersion(index))
        return refusal;
    PackageFailure failure = checkSignature(index);
    if (!failure)
        failure = extract(index, observer);
    // Whatever a delta package meets that its whole package may not (its signature, its
    // archive, the installed files it builds on) drops the delta; what the system fails at,
    // such as a full disk, does not.
    if (failure && !package.deltaBase.isEmpty() && failure.systemError.isEmpty())
        failure.kind = PackageFailure::Kind::DeltaUnusable;
    return failure;
}

PackageFailure Installation::extract(int index, const Observer &observer)
{
    const Package &package = packages.at(index);
    VeskUpdatePackage &current = *staged.at(size_t(index));
    const QString staging = stagingOf(package.root);
    for (const QString &dir : {homeStaging(home), staging}) {
        const QString reason = StagingArea::prepare(dir);
        if (!reason.isEmpty())
            return PackageFailure::cannotCreate(dir, reason);
    }
    // Staging all packages fills the first package's share of the bar, short of the whole
    // percent that marks the end of its installation, which is told when it is reached. With
    // more than fifty packages that share is less than one percent.
    const int n = int(packages.size());
    const double stagingShare = qMax(0.0, std::floor(100.0 / n) - 0.01);
    const QString workDir =
        QStringLiteral("%1/%2-%3").arg(staging).arg(index).arg(current.getName());
    workDirs.append(workDir);
    return current.stage(*package.opened, workDir, staging, [&, index, n](double share) {
        report(observer, (index + share) / n * stagingShare);
    });
}

// The packages' data, as their archives declare it, must fit on the file system of their root
// before the first of them is staged there. (A delta package declares its patches, not the
// files they give.)
bool Installation::roomForStaging()
{
    struct Need
    {
        int firstPackage;
        QString place;
        qint64 bytes = 0;
    };
    QMap<quint64, Need> needs;
    for (int i = int(staged.size()); i < int(packages.size()); ++i) {
        const Package &package = packages.at(i);
        if (package.root.isEmpty())
            continue;
        const QString place = QFileInfo::exists(package.root) ? QDir::cleanPath(package.root)
                                                              : home + QLatin1String("/.Vesknet");
        const quint64 device = PackageFiles::identity(place).device;
        if (!needs.contains(device))
            needs.insert(device, {i, place});
        needs[device].bytes += qMax<qint64>(0, ArchiveExtractor(*package.opened).declaredSize());
    }
    for (const Need &need : std::as_const(needs)) {
        const qint64 free = QStorageInfo(need.place).bytesAvailable();
        if (free >= 0 && need.bytes > free) {
            const QLocale locale = QLocale::system();
            fail(need.firstPackage,
                 {QT_TRANSLATE_NOOP(
                      "translation",
                      "There is not enough free space in %1: %2 are needed, %3 are free."),
                  {need.place, locale.formattedDataSize(need.bytes),
                   locale.formattedDataSize(free)}});
            return false;
        }
    }
    return true;
}

// Before the archive is extracted: no version that cannot be ordered or is not newer than the
// installed one, and no delta package over another version than the installed one.
PackageFailure Installation::checkVersion(int index) const
{
    const Package &package = packages.at(index);
    const Update &update = *package.update;
    if (!VersionNumber::isValid(update.getVersion()))
        return {QT_TRANSLATE_NOOP("translation",
                                  "The update %1 has the version %2, which cannot be ordered"),
                {update.getName(), update.getVersion()}};
    if (!package.installedVersion.isEmpty() && !VersionNumber::isValid(package.installedVersion))
        return {QT_TRANSLATE_NOOP(
                    "translation",
                    "The installed version %1 of %2 cannot be ordered against the update %3"),
                {package.installedVersion, update.getName(), update.getVersion()}};
    if (!package.installedVersion.isEmpty() &&
        VersionNumber::compare(update.getVersion(), package.installedVersion) <= 0)
        return {QT_TRANSLATE_NOOP("translation",
                                  "The update %1 %2 is not newer than the installed version %3"),
                {update.getName(), update.getVersion(), package.installedVersion}};
    if (!package.deltaBase.isEmpty() &&
        (package.deltaBase != package.installedVersion ||
         VersionNumber::compare(update.getVersion(), package.deltaBase) <= 0))
        return PackageFailure::deltaUnusable(
            QT_TRANSLATE_NOOP("translation",
                              "The delta package of %1 installs over version %2, not over the "
                              "installed version %3."),
            {update.getName(), package.deltaBase, package.installedVersion});
    return {};
}

// Where keys are trusted, nothing that one of them has not signed for exactly this update, and,
// for a delta package, exactly the version it installs over.
PackageFailure Installation::checkSignature(int index) const
{
    const Package &package = packages.at(index);
    const Update &update = *package.update;
    if (keys.isEmpty() && !signaturesRequired)
        return {};
    QByteArray signature;
    QFile file(package.signature);
    if (!package.signature.isEmpty() && file.open(QIODevice::ReadOnly))
        signature = file.read(PackageSignature::MaxFileSize + 1);
    const QByteArray hash =
        package.archiveHash.isEmpty() ? package.opened->hash() : package.archiveHash;
    if (hash.isEmpty())
        return {QT_TRANSLATE_NOOP("translation", "Unable to open update archive"), {}};
    return PackageSignature::verify(
        hash, signature, keys,
        PackageSignature::trustedComment(update.getProject(), update.getName(), update.getType(),
                                         update.getVersion(), package.deltaBase));
}

bool Installation::placeAll()
{
    for (int i = 0; i < int(staged.size()); ++i) {
        QList<FileChange> changes = staged.at(size_t(i))->changes();
        if (const PackageFailure failure = place(i, changes)) {
            fail(i, failure);
            return false;
        }
        placed.append(changes);
    }
    return true;
}

// A rename never crosses a mount point: every change is staged, and backed up, in a staging
// directory on its target's own file system, so that applying and undoing it stay renames that
// need no free room. A new file bound for another file system is copied into that one's
// staging directory now, before anything is changed.
PackageFailure Installation::place(int index, QList<FileChange> &changes) const
{
    const QString root = packages.at(index).root;
    const QString base = stagingOf(root);
    const QStringList points = MountPoints::below(QFileInfo(base).absolutePath());
    for (qsizetype k = 0; k < changes.size(); ++k) {
        FileChange &change = changes[k];
        const QString resolved = PackageFiles::resolveExisting(change.target);
        const QString point = MountPoints::holding(resolved, points);
        change.staging = point.isEmpty() ? base : StagingArea::inside(point);
        if (PackageFiles::isWithin(resolved, PackageFiles::resolveExisting(change.staging)))
            return {QT_TRANSLATE_NOOP("translation",
                                      "Cannot install %1 outside the installation root %2!"),
                    {change.target, root}};
        if (change.staging == base || change.staged.isEmpty())
            continue;
        const QString reason = StagingArea::prepare(change.staging);
        if (!reason.isEmpty())
            return PackageFailure::cannotCreate(change.staging, reason);
        const QString dir = QStringLiteral("%1/%2-%3")
                                .arg(change.staging)
                                .arg(index)
                                .arg(staged.at(size_t(index))->getName());
        const QString copy = QStringLiteral("%1/%2").arg(dir).arg(k);
        QString error;
        if (!QDir().mkpath(dir) || !PackageFiles::copy(change.staged, copy, &error))
            return PackageFailure::cannotCreate(change.target, error);
        change.staged = copy;
    }
    return {};
}

bool Installation::plan()
{
    InstallPlan installPlan;
    for (int i = 0; i < int(placed.size()); ++i) {
        const PackageFailure failure =
            installPlan.add(i, placed.at(i), stagingOf(packages.at(i).root));
        if (failure) {
            fail(i, failure);
            return false;
        }
    }
    transaction = std::make_unique<Transaction>(installPlan, homeStaging(home));
    transaction->setHook(afterChange);
    if (const PackageFailure failure = transaction->begin()) {
        fail(0, failure);
        transaction.reset();
        return false;
    }
    return true;
}

bool Installation::applyAll(const Observer &observer)
{
    const int n = int(packages.size());
    for (int i = 0; i < n; ++i) {
        if (observer.packageStarted)
            observer.packageStarted(i);
        const PackageFailure failure = transaction->apply(i, [&, i, n](int done, int total) {
            report(observer, 100.0 * (i + double(done) / total) / n);
        });
        if (failure) {
            fail(i, failure);
            return false;
        }
        report(observer, 100.0 * (i + 1) / n);
    }
    return true;
}

QList<int> Installation::rollBack(const std::function<void(int package)> &packageDone)
{
    const int n = int(packages.size());
    QList<int> incomplete;
    if (transaction) {
        incomplete = transaction->rollBack(n, packageDone);
        if (incomplete.isEmpty())
            transaction->discard();
    } else {
        // Nothing of the installation was touched: only what was staged goes, and only when
        // the staging directories were this run's to use.
        for (int i = n - 1; i >= 0; --i) {
            if (packageDone)
                packageDone(i);
        }
        if (lock)
            StagingArea::remove(stagingDirectories(home, roots()), homeStaging(home));
    }
    lock.reset();
    return incomplete;
}

// Only whole percentages that move the bar forwards are told.
void Installation::report(const Observer &observer, double percent)
{
    const int whole = qBound(0, int(percent), 100);
    if (whole <= lastPercent)
        return;
    lastPercent = whole;
    if (observer.progress)
        observer.progress(whole);
}
