#include "Installation.h"

#include "ArchiveExtractor.h"
#include "Blake2bHash.h"
#include "PackageFiles.h"
#include "PackageSignature.h"
#include "StagingArea.h"

#include "Update.h"
#include "VersionNumber.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QLockFile>
#include <QMap>
#include <QStorageInfo>

#include <cerrno>
#include <cstring>

namespace {

QString lockPath(const QString &home)
{
    return home + QLatin1String("/.Vesknet/.vesk-update.lock");
}

// One updater at a time works on the staging directories; a second one stays out. A lock held
// by a process that has ended is taken over. reason tells why a lock could not be made at all.
std::unique_ptr<QLockFile> takeLock(const QString &home, QString *reason = nullptr)
{
    if (!QDir().mkpath(home + QLatin1String("/.Vesknet"))) {
        if (reason)
            *reason = QString::fromLocal8Bit(std::strerror(errno));
        return nullptr;
    }
    auto lock = std::make_unique<QLockFile>(lockPath(home));
    lock->setStaleLockTime(0);
    if (lock->tryLock(0))
        return lock;
    const int error = errno;
    if (reason && lock->error() != QLockFile::LockFailedError)
        *reason = QString::fromLocal8Bit(std::strerror(error));
    return nullptr;
}

} // namespace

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

Recovery::Outcome Installation::recover(const QString &home, const QString &root,
                                        QStringList *keptIn, const Transaction::Hook &hook)
{
    const auto lock = takeLock(home);
    if (!lock)
        return Recovery::Outcome::Nothing;
    QStringList staging;
    if (!root.isEmpty())
        staging.append(applicationStaging(root));
    Recovery recovery(homeStaging(home), staging);
    recovery.setHook(hook);
    const Recovery::Outcome outcome = recovery.run();
    if (keptIn)
        *keptIn = recovery.keptIn();
    return outcome;
}

// The plug-ins' staging directory holds the journal; the application's lies in its root, on
// the same file system as the files it replaces.
QString Installation::stagingOf(const QString &root) const
{
    return root == pluginRoot(home) ? homeStaging(home) : applicationStaging(root);
}

QStringList Installation::stagingDirectories() const
{
    QStringList dirs{homeStaging(home)};
    for (const Package &package : packages) {
        if (!package.root.isEmpty() && !dirs.contains(stagingOf(package.root)))
            dirs.append(stagingOf(package.root));
    }
    return dirs;
}

QString Installation::backupsOf(int package) const
{
    return QDir::cleanPath(stagingOf(packages.at(package).root) + QLatin1String("/backup"));
}

bool Installation::install(const Observer &observer)
{
    if (!stageAll(observer) || !plan() || !applyAll(observer))
        return false;
    transaction->finish();
    lock.reset();
    return true;
}

void Installation::fail(int package, const PackageFailure &failure)
{
    failedPackage_ = package;
    failure_ = failure;
}

bool Installation::stageAll(const Observer &observer)
{
    const QString journalDir = homeStaging(home);
    QString reason;
    lock = takeLock(home, &reason);
    if (!reason.isEmpty()) {
        fail(0, PackageFailure::cannotCreate(lockPath(home), reason));
        return false;
    }
    if (!lock || QFileInfo::exists(Transaction::journalPath(journalDir))) {
        // Another updater is at work, or an interrupted run still waits for its recovery.
        lock.reset();
        fail(0, {QT_TRANSLATE_NOOP("translation", "Cannot run update!"), {}});
        return false;
    }
    // What an earlier run left staged must never be taken for this run's files.
    StagingArea::remove(stagingDirectories(), journalDir);
    if (!roomForStaging())
        return false;
    const int n = int(packages.size());
    // Staging all packages fills the first package's share of the bar, short of the value that
    // marks the end of its installation.
    const double stagingShare = 100 / n - 1;
    for (int i = 0; i < n; ++i) {
        const Package &package = packages.at(i);
        staged.push_back(std::make_unique<VeskUpdatePackage>(package.update, package.root));
        VeskUpdatePackage &current = *staged.back();
        if (observer.packageStarted)
            observer.packageStarted(i);
        if (current.isRefused()) {
            fail(i, {QT_TRANSLATE_NOOP("translation", "Cannot run update!"), {}});
            return false;
        }
        if (const PackageFailure refusal = check(package)) {
            fail(i, refusal);
            return false;
        }
        const QString staging = stagingOf(package.root);
        for (const QString &dir : {journalDir, staging}) {
            const QString reason = StagingArea::prepare(dir);
            if (!reason.isEmpty()) {
                fail(i, PackageFailure::cannotCreate(dir, reason));
                return false;
            }
        }
        const QString workDir =
            QStringLiteral("%1/%2-%3").arg(staging).arg(i).arg(current.getName());
        const PackageFailure failure =
            current.stage(package.archive, workDir, staging, [&, i, n](double share) {
                report(observer, (i + share) / n * stagingShare);
            });
        if (failure) {
            fail(i, failure);
            return false;
        }
        if (afterChange)
            afterChange();
    }
    return true;
}

// The packages' data, as their archives declare it, must fit on the file system of their root
// before the first of them is staged there.
bool Installation::roomForStaging()
{
    struct Need
    {
        int firstPackage;
        QString place;
        qint64 bytes = 0;
    };
    QMap<quint64, Need> needs;
    for (int i = 0; i < int(packages.size()); ++i) {
        const Package &package = packages.at(i);
        if (package.root.isEmpty())
            continue;
        const QString place = QFileInfo::exists(package.root) ? QDir::cleanPath(package.root)
                                                              : home + QLatin1String("/.Vesknet");
        const quint64 device = PackageFiles::identity(place).device;
        if (!needs.contains(device))
            needs.insert(device, {i, place});
        needs[device].bytes += qMax<qint64>(0, ArchiveExtractor(package.archive).declaredSize());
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

// Before the archive is opened: no version that is not newer than the installed one, and,
// where keys are trusted, nothing that one of them has not signed for exactly this update.
PackageFailure Installation::check(const Package &package) const
{
    const Update &update = *package.update;
    if (!package.installedVersion.isEmpty() &&
        VersionNumber::compare(update.getVersion(), package.installedVersion) <= 0)
        return {QT_TRANSLATE_NOOP("translation",
                                  "The update %1 %2 is not newer than the installed version %3"),
                {update.getName(), update.getVersion(), package.installedVersion}};
    if (keys.isEmpty() && !signaturesRequired)
        return {};
    QByteArray signature;
    QFile file(package.signature);
    if (!package.signature.isEmpty() && file.open(QIODevice::ReadOnly))
        signature = file.read(PackageSignature::MaxFileSize + 1);
    const QByteArray hash =
        package.archiveHash.isEmpty() ? Blake2bHash::ofFile(package.archive) : package.archiveHash;
    if (hash.isEmpty())
        return {QT_TRANSLATE_NOOP("translation", "Unable to open update archive"), {}};
    return PackageSignature::verify(
        hash, signature, keys,
        PackageSignature::trustedComment(update.getProject(), update.getName(), update.getType(),
                                         update.getVersion()));
}

bool Installation::plan()
{
    InstallPlan installPlan;
    for (int i = 0; i < int(staged.size()); ++i) {
        const PackageFailure failure =
            installPlan.add(i, staged.at(size_t(i))->changes(), stagingOf(packages.at(i).root));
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
            StagingArea::remove(stagingDirectories(), homeStaging(home));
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
