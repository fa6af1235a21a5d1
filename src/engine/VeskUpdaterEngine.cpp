#include "engine/VeskUpdaterEngine.h"

#include "engine/ClientTrial.h"
#include "engine/DownloadDirectory.h"
#include "engine/InstallationRun.h"
#include "engine/RunHost.h"
#include "engine/UpdaterLogging.h"
#include "engine/removeDir.h"

#include "package/ArchiveFile.h"
#include "package/UpdaterLock.h"

#include "query/Translation.h"
#include "query/Update.h"
#include "query/VersionNumber.h"

#include <QCoreApplication>
#include <QDir>
#include <QNetworkProxyFactory>
#include <QStandardPaths>
#include <QThread>
#include <QUrl>

#include <unistd.h>

namespace {

QUrl linkOf(const Update *update)
{
    return QUrl(update->getLink());
}

} // namespace

VeskUpdaterEngine::VeskUpdaterEngine(const EngineSettings &settings)
    : QObject(nullptr), settings_(settings), check(settings.process.applicationDir)
{
    check.setServer(settings.updateServerHost, settings.updateServerPort);
    check.setWaits(settings.checkWaits);
    // http_proxy, HTTP_PROXY and no_proxy, as desktop applications on Linux honour them.
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    downloadDir =
        DownloadDirectory::create(QStandardPaths::writableLocation(QStandardPaths::TempLocation));
}

VeskUpdaterEngine::~VeskUpdaterEngine()
{
    download.reset();
    wholeDownload.reset();
    run.reset();
    if (worker)
        worker->wait();
    qDeleteAll(updates);
    removeDir(QDir::cleanPath(downloadDir));
}

bool VeskUpdaterEngine::updatesAvailable()
{
    return !updates.isEmpty();
}

QVector<Update *> VeskUpdaterEngine::getUpdates() const
{
    return updates;
}

QString VeskUpdaterEngine::getLog() const
{
    return log;
}

void VeskUpdaterEngine::clearUpdates()
{
    qDeleteAll(updates);
    updates.clear();
}

QString VeskUpdaterEngine::programTitle() const
{
    return QCoreApplication::translate("translation", "Update", "program update");
}

// The lock is taken before anything else of the run and held to its end, so that a second
// updater, which the client may start meanwhile, neither downloads nor installs beside this one.
bool VeskUpdaterEngine::takeLock()
{
    if (lock)
        return true;
    const UpdaterLock::Attempt attempt = UpdaterLock::acquire(QDir::homePath());
    lock = attempt.lock;
    if (lock || !host)
        return bool(lock);
    if (attempt.state == UpdaterLock::State::Busy) {
        if (!settings_.process.options.quiet)
            host->showInformation(programTitle(),
                                  Translation::of(QT_TRANSLATE_NOOP(
                                      "translation", "Another update is in progress.")));
        return false;
    }
    host->showCritical(programTitle(), PackageFailure::cannotCreate(
                                           UpdaterLock::path(QDir::homePath()), attempt.reason)
                                           .message());
    return false;
}

// A run that an earlier process left unfinished is undone before anything else happens, and
// the user is told, in quiet mode too.
bool VeskUpdaterEngine::recoverInterruptedRun()
{
    QStringList kept;
    const Recovery::Outcome outcome =
        Installation::recover(QDir::homePath(), settings_.process.options.root, &kept);
    if (!host) {
        if (outcome == Recovery::Outcome::RolledBack)
            Installation::acknowledgeRecovery(QDir::homePath());
        return outcome != Recovery::Outcome::Refused;
    }
    switch (outcome) {
    case Recovery::Outcome::RolledBack:
        host->showInformation(programTitle(),
                              Translation::of(QT_TRANSLATE_NOOP(
                                  "translation", "The previous update was interrupted. The "
                                                 "previous version has been restored.")));
        Installation::acknowledgeRecovery(QDir::homePath());
        break;
    case Recovery::Outcome::Failed:
        host->showCritical(programTitle(), rollbackFailedText(kept.join(QStringLiteral(", "))));
        break;
    case Recovery::Outcome::Refused:
        host->showCritical(programTitle(), Installation::unusableStaging(kept.value(0)).message());
        return false;
    default:
        break;
    }
    return true;
}

bool VeskUpdaterEngine::checkUpdates()
{
    clearUpdates();
    keys.reset();
    if (!takeLock() || !recoverInterruptedRun())
        return false;
    const UpdateCheck::Outcome outcome = check.run(updates);
    installed = InstalledVersions::fromQuery(check.sentQuery());
    if (outcome == UpdateCheck::Outcome::Answered)
        return true;
    const QString text =
        outcome == UpdateCheck::Outcome::NoConnection
            ? Translation::of(QT_TRANSLATE_NOOP(
                  "translation",
                  "Couldn't connect to update server. Check your internet connection."))
            : Translation::of(QT_TRANSLATE_NOOP("translation",
                                                "An error occured while comunicating update "
                                                "server. Check your internet connection."));
    if (host)
        host->showCritical(Translation::of(QT_TRANSLATE_NOOP("translation", "Check updates")),
                           text);
    return false;
}

void VeskUpdaterEngine::beginDownload()
{
    state = Sizing;
    // Every link is checked before anything is requested or written.
    for (int i = 0; i < updates.size(); ++i) {
        const Update *update = updates.at(i);
        if (archiveFile(i).isEmpty()) {
            emit error(Translation::of(QT_TRANSLATE_NOOP("translation",
                                                         "Refusing to store the package of %1 "
                                                         "outside the download directory: %2"))
                           .arg(update->getName(), linkOf(update).path()));
            return;
        }
    }
    download = newDownloadRun();
    const bool withSignatures = verifying();
    for (int i = 0; i < updates.size(); ++i)
        download->add(updates.at(i)->getName(), sourcesOf(i), withSignatures);
    connect(download.get(), &DownloadRun::sized, this, &VeskUpdaterEngine::responseHeaderReceived);
    connect(download.get(), &DownloadRun::shown, this, &VeskUpdaterEngine::downloadFile);
    connect(download.get(), &DownloadRun::progress, this, &VeskUpdaterEngine::dataReadProgress);
    connect(download.get(), &DownloadRun::finished, this, &VeskUpdaterEngine::requestFinished);
    connect(download.get(), &DownloadRun::failed, this, &VeskUpdaterEngine::downloadFailed);
    download->start();
}

std::unique_ptr<DownloadRun> VeskUpdaterEngine::newDownloadRun()
{
    auto run = std::make_unique<DownloadRun>(http, downloadDir, meter);
    run->setPolicy(settings_.downloadPolicy);
    run->setPort(settings_.packagePort);
    run->setParallel(settings_.parallelDownloads);
    return run;
}

// The delta from the installed version first, when there can be one, then the whole package.
QList<PackageTransfer::Source> VeskUpdaterEngine::sourcesOf(int index) const
{
    QList<PackageTransfer::Source> sources;
    const QUrl delta = deltaLink(index);
    if (const QString stored = storedFile(index, delta); !stored.isEmpty())
        sources.append({delta, stored});
    sources.append({linkOf(updates.at(index)), archiveFile(index)});
    return sources;
}

QString VeskUpdaterEngine::archiveFile(int index) const
{
    return storedFile(index, linkOf(updates.at(index)));
}

// Where a file of the package at index is stored below the download directory, or an empty
// text when the link's path would put it anywhere else (or there is no link). Each package has
// a directory of its own there, so that two links that end in the same file name get two files.
QString VeskUpdaterEngine::storedFile(int index, const QUrl &link) const
{
    if (link.isEmpty())
        return QString();
    const QString own = QStringLiteral("%1/%2").arg(downloadDir).arg(index + 1);
    const QString name = QStringLiteral("%1/%2").arg(own, link.path());
    if (!QDir::cleanPath(name).startsWith(QDir::cleanPath(own) + QLatin1Char('/')))
        return QString();
    return QDir::cleanPath(name);
}

// The delta package from the installed version is published beside the whole package, in
// from-<installed version>/ with the same file name. None for a component that is not
// installed, or whose installed version is no version the update is newer than: such a text
// never becomes part of a path.
QUrl VeskUpdaterEngine::deltaLink(int index) const
{
    const Update *update = updates.at(index);
    const QString base = installedVersionOf(update);
    if (!VersionNumber::isValid(base) || VersionNumber::compare(update->getVersion(), base) <= 0)
        return QUrl();
    QUrl link = linkOf(update);
    const QString path = link.path();
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0 || slash + 1 == path.size())
        return QUrl();
    link.setPath(path.left(slash + 1) + QLatin1String("from-") + base + path.mid(slash));
    return link;
}

QString VeskUpdaterEngine::installedVersionOf(const Update *update) const
{
    return installed.of(update->getProject(), update->getName(), update->getType());
}

// The package at index came as a delta: the source that delivered it was the delta's.
bool VeskUpdaterEngine::fetchedDelta(int index) const
{
    const QUrl delta = deltaLink(index);
    return download && index < download->count() && !delta.isEmpty() &&
           download->transfer(index).source().link == delta;
}

void VeskUpdaterEngine::abortDownload()
{
    state = Aborted;
    if (download)
        download->abort();
}

void VeskUpdaterEngine::responseHeaderReceived()
{
    if (state == Sizing)
        state = Downloading;
}

void VeskUpdaterEngine::dataReadProgress(int percent)
{
    if (state == Downloading)
        emit downloadProgress(percent);
}

void VeskUpdaterEngine::downloadFailed(const QString &reason)
{
    if (state != Aborted)
        emit error(reason);
}

void VeskUpdaterEngine::requestFinished()
{
    if (state != Downloading)
        return;
    state = Idle;
    emit downloadFinished();
}

// Read once in a run: the download and the installation trust the same keys, whatever happens
// to the directory meanwhile.
const TrustedKeys &VeskUpdaterEngine::trustedKeys()
{
    if (!keys)
        keys = TrustedKeys::fromDirectory(settings_.process.applicationDir +
                                          QLatin1String("/update-keys"));
    return *keys;
}

bool VeskUpdaterEngine::verifying()
{
    return settings_.signaturesRequired || !trustedKeys().isEmpty();
}

QString VeskUpdaterEngine::rootOf(const Update *update) const
{
    if (update->getType() == QLatin1String("app"))
        return settings_.process.options.root;
    if (update->getType() == QLatin1String("plugin"))
        return Installation::pluginRoot(QDir::homePath());
    return QString();
}

void VeskUpdaterEngine::installUpdates()
{
    if (updates.isEmpty()) {
        installSuccess = true;
        runFixScript([this] { endRun(); });
        return;
    }
    QList<Installation::Package> packages;
    for (int i = 0; i < updates.size(); ++i) {
        const bool fetched = download && i < download->count();
        const PackageTransfer *transfer = fetched ? &download->transfer(i) : nullptr;
        Installation::Package package =
            packageOf(i, transfer ? transfer->source().file : archiveFile(i),
                      transfer ? transfer->package() : nullptr);
        if (fetchedDelta(i))
            package.deltaBase = package.installedVersion;
        packages.append(package);
    }
    run = std::make_unique<InstallationRun>(packages, QDir::homePath());
    run->installation().setTrust(trustedKeys(), settings_.signaturesRequired);
    connect(run.get(), &InstallationRun::packageStarted, this, &VeskUpdaterEngine::installFile);
    connect(run.get(), &InstallationRun::progress, this, &VeskUpdaterEngine::installProgress);
    connect(run.get(), &InstallationRun::installed, this, &VeskUpdaterEngine::packageInstalled);
    connect(run.get(), &InstallationRun::rolledBack, this, &VeskUpdaterEngine::rolledBack);
    connect(run.get(), &InstallationRun::committed, this, &VeskUpdaterEngine::runCommitted);
    run->install();
}

// The package of the update at index, stored in archive by the download stored (none when the
// file was put there otherwise).
Installation::Package VeskUpdaterEngine::packageOf(int index, const QString &archive,
                                                   const PackageDownload *stored) const
{
    const Update *update = updates.at(index);
    // The archive is read through the file its download wrote, never opened again by name.
    const int handle = stored && stored->handle() >= 0 ? ::dup(stored->handle()) : -1;
    return {update,
            archive,
            rootOf(update),
            installedVersionOf(update),
            archive + QLatin1String(".minisig"),
            stored ? stored->hash() : QByteArray(),
            handle >= 0 ? std::make_shared<ArchiveFile>(handle) : nullptr};
}

// Every file is in place, but the run is not final yet: fix.sh adapts the installation, and the
// client must prove that it starts before the backups go.
void VeskUpdaterEngine::packageInstalled(bool success)
{
    if (success) {
        runFixScript([this] { startTrial(); });
        return;
    }
    const int failed = run->installation().failedPackage();
    const PackageFailure &failure = run->installation().failure();
    if (failure.dropsDelta()) {
        fetchWholePackage(failed, failure.message());
        return;
    }
    if (host)
        host->showCritical(programTitle(), failure.message());
    // A component without an installation root ends the process, as the installer always did,
    // once the run has ended like any failed run.
    if (run->installation().failedByRefusal())
        quitAtEnd = true;
    failRun(updates.at(failed)->getName(), failure.systemError);
}

// A delta that does not fit the installed files costs the user nothing but the time: nothing
// of the installation was touched, and the whole package of the same update takes its place.
void VeskUpdaterEngine::fetchWholePackage(int index, const QString &reason)
{
    const Update *update = updates.at(index);
    qCWarning(updaterLog).noquote()
        << QStringLiteral("The delta package of %1 cannot be used, the whole package is "
                          "downloaded instead: %2")
               .arg(update->getName(), reason);
    emit installFile(update->getName());
    wholeDownload = newDownloadRun();
    wholeDownload->add(update->getName(), {{linkOf(update), archiveFile(index)}}, verifying());
    connect(wholeDownload.get(), &DownloadRun::finished, this,
            [this, index] { installWholePackage(index); });
    connect(wholeDownload.get(), &DownloadRun::failed, this, [this, index](const QString &why) {
        if (host)
            host->showCritical(programTitle(), why);
        failRun(updates.at(index)->getName(), QString());
    });
    wholeDownload->start();
}

void VeskUpdaterEngine::installWholePackage(int index)
{
    const PackageTransfer &transfer = wholeDownload->transfer(0);
    if (!run->installation().replaceDelta(
            index, packageOf(index, transfer.source().file, transfer.package()))) {
        failRun(updates.at(index)->getName(), QString());
        return;
    }
    run->install();
}

// Asks Abort or Retry about a run that failed, and rolls it back whatever the answer.
void VeskUpdaterEngine::failRun(const QString &name, const QString &detail)
{
    QString text =
        Translation::of(QT_TRANSLATE_NOOP("translation", "Failed installing package ")) + name;
    if (!detail.isEmpty())
        text += QLatin1Char('\n') + detail;
    retry =
        host && host->askRetry(Translation::of(QT_TRANSLATE_NOOP("translation", "Update")), text);
    emit installFile(
        QCoreApplication::translate("translation", "Rollback update",
                                    "restoring application to state before installing update"));
    emit installProgress(0);
    run->rollBack();
}

void VeskUpdaterEngine::startTrial()
{
    emit installFile(Translation::of(
        QT_TRANSLATE_NOOP("translation", "Checking that the updated messenger starts")));
    QList<ClientTrial::Installed> installedNow;
    for (const Update *update : std::as_const(updates))
        installedNow.append(
            {update->getProject(), update->getName(), update->getType(), update->getVersion()});
    auto verdict = std::make_shared<QString>();
    const QString applicationDir = settings_.process.applicationDir;
    const int limitMs = settings_.trialLimitMs;
    runBeside([verdict, applicationDir, installedNow,
               limitMs] { *verdict = ClientTrial::run(applicationDir, installedNow, limitMs); },
              [this, verdict] { trialEnded(*verdict); });
}

void VeskUpdaterEngine::trialEnded(const QString &verdict)
{
    if (verdict.isEmpty()) {
        run->commit();
        return;
    }
    if (host)
        host->showCritical(programTitle(), verdict);
    trialFailed = true;
    QStringList names;
    for (const Update *update : std::as_const(updates))
        names.append(update->getName());
    failRun(names.join(QStringLiteral(", ")), QString());
}

void VeskUpdaterEngine::runCommitted()
{
    writeLog();
    if (!verifying())
        qCWarning(updaterLog) << "Packages were not verified: no update key is installed.";
    installSuccess = true;
    endRun();
}

// A run whose new files fix.sh has adapted gets fix.sh again for the files put back.
void VeskUpdaterEngine::rolledBack()
{
    const QList<int> incomplete = run->incompletePackages();
    for (int package : incomplete) {
        if (host)
            host->showCritical(Translation::of(QT_TRANSLATE_NOOP("translation", "Update")),
                               rollbackFailedText(run->installation().backupsOf(package)));
        quitAtEnd = true;
    }
    log = QStringLiteral("An error occured while installing updates");
    if (trialFailed)
        runFixScript([this] { endRun(); });
    else
        endRun();
}

QString VeskUpdaterEngine::rollbackFailedText(const QString &backups)
{
    return Translation::of(QT_TRANSLATE_NOOP("translation",
                                             "An error occured while rolling back update "
                                             "progress. Software may not work properly. Try "
                                             "reinstalling whole application")) +
           QLatin1String("\n\n") +
           Translation::of(
               QT_TRANSLATE_NOOP("translation", "The backups of the replaced files are kept in %1"))
               .arg(backups);
}

void VeskUpdaterEngine::writeLog()
{
    for (int i = 0; i < updates.size(); ++i) {
        QStringList entries = run->installation().package(i).entryLines();
        entries.sort();
        log += QCoreApplication::translate("translation", "Installing package %1:",
                                           "status information about currently installed package")
                   .arg(updates.at(i)->getName()) +
               QLatin1Char('\n') + entries.join(QLatin1Char('\n')) + QLatin1String("\n\n");
    }
}

// The script may take its time; the window stays alive meanwhile.
void VeskUpdaterEngine::runFixScript(const std::function<void()> &then)
{
    auto stopped = std::make_shared<bool>(false);
    const FixScript script(settings_.process.applicationDir, settings_.fixScriptLimitMs);
    runBeside([script, stopped] { *stopped = !script.run(); },
              [this, stopped, then] {
                  if (*stopped)
                      qCWarning(updaterLog).noquote()
                          << QStringLiteral("fix.sh did not finish within %1 s and was stopped.")
                                 .arg(settings_.fixScriptLimitMs / 1000);
                  then();
              });
}

// Work that waits for other programs runs on a thread of its own, so that the windows stay
// alive; done follows on the engine's thread.
void VeskUpdaterEngine::runBeside(const std::function<void()> &work,
                                  const std::function<void()> &done)
{
    worker = QThread::create(work);
    connect(worker, &QThread::finished, this, [this, done] {
        worker->deleteLater();
        worker = nullptr;
        done();
    });
    worker->start();
}

// The lock goes before a new updater is started, which would otherwise find it taken.
void VeskUpdaterEngine::endRun()
{
    emit installFinished();
    removeDir(QDir::cleanPath(downloadDir));
    lock.reset();
    if (!host)
        return;
    if (retry)
        host->restart(settings_.process.applicationFile, settings_.process.arguments);
    if (retry || quitAtEnd)
        host->quit();
}
