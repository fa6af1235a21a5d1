#include "VeskUpdaterEngine.h"

#include "DownloadDirectory.h"
#include "Endpoints.h"
#include "FixScript.h"
#include "removeDir.h"

#include "Update.h"
#include "VeskUpdatePackage.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

#include <memory>
#include <vector>

namespace {

QString translated(const char *text, const char *comment = "nc")
{
    return QCoreApplication::translate("translation", text, comment);
}

QString componentName(const Update *update)
{
    return update->getName();
}

QUrl linkOf(const Update *update)
{
    return QUrl(update->getLink());
}

// A short write is retried, so that when the disk is full the file's error tells why.
bool writeAll(QFile &file, const QByteArray &data)
{
    qint64 written = 0;
    while (written < data.size()) {
        const qint64 count = file.write(data.constData() + written, data.size() - written);
        if (count <= 0)
            return false;
        written += count;
    }
    return true;
}

} // namespace

VeskUpdaterEngine::VeskUpdaterEngine() : QObject(nullptr), process(ProcessContext::current())
{
    downloadDir =
        DownloadDirectory::prepare(QStandardPaths::writableLocation(QStandardPaths::TempLocation));
}

VeskUpdaterEngine::~VeskUpdaterEngine()
{
    qDeleteAll(updates);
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

bool VeskUpdaterEngine::checkUpdates()
{
    clearUpdates();
    check.setApplicationDir(process.applicationDir);
    const UpdateCheck::Outcome outcome = check.run(updates);
    const QString title = translated("Check updates");
    if (outcome == UpdateCheck::Outcome::NoConnection) {
        QMessageBox::critical(
            nullptr, title,
            translated("Couldn't connect to update server. Check your internet connection."));
        return false;
    }
    if (outcome == UpdateCheck::Outcome::CommunicationError) {
        QMessageBox::critical(nullptr, title,
                              translated("An error occured while comunicating update server. "
                                         "Check your internet connection."));
        return false;
    }
    return true;
}

void VeskUpdaterEngine::beginDownload()
{
    state = Sizing;
    // Every link is checked before anything is requested or written.
    for (const Update *update : std::as_const(updates)) {
        if (archiveFile(update).isEmpty()) {
            emit error(translated("Refusing to store the package of %1 outside the download "
                                  "directory: %2")
                           .arg(componentName(update), linkOf(update).path()));
            return;
        }
    }
    getUpdatesSize();
}

// The archive's name below the download directory, or an empty text when the link's path
// would put it anywhere else.
QString VeskUpdaterEngine::archiveFile(const Update *update) const
{
    const QString path = linkOf(update).path();
    const QString name = QStringLiteral("%1/%2").arg(downloadDir, path);
    if (!QDir::cleanPath(name).startsWith(QDir::cleanPath(downloadDir) + QLatin1Char('/')))
        return QString();
    return name;
}

void VeskUpdaterEngine::abortDownload()
{
    state = Aborted;
    if (QNetworkReply *aborted = takeReply())
        aborted->abort();
    discardArchive();
}

// A package that did not arrive whole must not stay behind looking like one.
void VeskUpdaterEngine::discardArchive()
{
    if (file.fileName().isEmpty())
        return;
    file.close();
    file.remove();
    file.setFileName(QString());
}

// The sizes are asked for one after another, as a queue of requests on one connection would.
void VeskUpdaterEngine::getUpdatesSize()
{
    curUpdate = 0;
    sized = QVector<bool>(updates.size(), false);
    if (!updates.isEmpty())
        requestSize();
}

void VeskUpdaterEngine::requestSize()
{
    reply = send("HEAD", curUpdate);
    connect(reply, &QNetworkReply::finished, this, &VeskUpdaterEngine::responseHeaderReceived);
}

void VeskUpdaterEngine::responseHeaderReceived()
{
    QNetworkReply *finished = takeReply();
    if (!finished || state != Sizing)
        return;
    if (!sizeRefused(finished)) {
        QString failure = statusError(finished);
        if (failure.isEmpty() && finished->error() != QNetworkReply::NoError)
            failure = finished->errorString();
        if (!failure.isEmpty()) {
            emit error(failure);
            return;
        }
    }
    addSize(finished);
    if (++curUpdate < updates.size())
        requestSize();
    else
        downloadUpdates();
}

// The current reply leaves the engine's hands before anything is reported about it: a report
// may open a message box whose event loop delivers the reply's remaining signals.
QNetworkReply *VeskUpdaterEngine::takeReply()
{
    QNetworkReply *taken = reply;
    reply = nullptr;
    if (taken) {
        disconnect(taken, nullptr, this, nullptr);
        taken->deleteLater();
    }
    return taken;
}

void VeskUpdaterEngine::downloadUpdates()
{
    curUpdate = 0;
    state = Downloading;
    getCurUpdate();
}

void VeskUpdaterEngine::getCurUpdate()
{
    const Update *update = updates.at(curUpdate);
    emit downloadFile(componentName(update));
    lastDone = 0;
    if (!DownloadDirectory::isSafe(QDir::cleanPath(downloadDir))) {
        emit error(translated("The download directory %1 is not safe to use")
                       .arg(QDir::cleanPath(downloadDir)));
        return;
    }
    // A link in a sub-directory keeps its directories below the download directory.
    const QString archive = archiveFile(update);
    QDir().mkpath(QFileInfo(archive).absolutePath());
    file.setFileName(archive);
    // Unbuffered, so that a full disk is reported by the write that meets it.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        const QString failure = file.errorString();
        discardArchive();
        emit error(failure);
        return;
    }
    reply = send("GET", curUpdate);
    connect(reply, &QNetworkReply::readyRead, this, &VeskUpdaterEngine::dataReadProgress);
    connect(reply, &QNetworkReply::finished, this, &VeskUpdaterEngine::requestFinished);
}

QNetworkReply *VeskUpdaterEngine::send(const QByteArray &verb, int index)
{
    const QUrl link = linkOf(updates.at(index));
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(link.host());
    url.setPort(Endpoints::PackagePort);
    url.setPath(link.path());
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply *sent = verb == "HEAD" ? http.head(request) : http.get(request);
    sent->setReadBufferSize(Endpoints::DownloadBufferBytes);
    return sent;
}

// A server's error page must never be taken for a package.
QString VeskUpdaterEngine::statusError(QNetworkReply *response) const
{
    const int status = response->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status < 400)
        return QString();
    const QString reason = QString::fromLatin1(
        response->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray());
    return translated("The server answered %1 %2 for %3")
        .arg(QString::number(status), reason, response->url().toDisplayString());
}

// HEAD only sizes the download; a server that does not take HEAD still serves the GET.
bool VeskUpdaterEngine::sizeRefused(QNetworkReply *response)
{
    const int status = response->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return status == 405 || status == 501;
}

void VeskUpdaterEngine::dataReadProgress()
{
    if (!reply || state != Downloading)
        return;
    const QString failure = storeReceived(reply);
    if (failure.isEmpty())
        return;
    QNetworkReply *stopped = takeReply();
    if (stopped->error() == QNetworkReply::NoError)
        stopped->abort();
    emit error(failure);
}

// Writes what has arrived to the archive file. Returns why the download cannot go on, or an
// empty text.
QString VeskUpdaterEngine::storeReceived(QNetworkReply *response)
{
    const QString status = statusError(response);
    if (!status.isEmpty()) {
        discardArchive();
        return status;
    }
    const QByteArray data = response->readAll();
    if (!writeAll(file, data)) {
        const QString failure = file.errorString();
        discardArchive();
        return failure;
    }
    addSize(response);
    totalDone += file.pos() - lastDone;
    lastDone = file.pos();
    if (!data.isEmpty())
        emit downloadProgress(percentDone());
    return QString();
}

// The size of the current package counts once: from its HEAD answer, or, when that told none,
// from what the GET announces.
void VeskUpdaterEngine::addSize(QNetworkReply *response)
{
    const QVariant length = response->header(QNetworkRequest::ContentLengthHeader);
    if (sized.value(curUpdate, true) || !length.isValid())
        return;
    sized[curUpdate] = true;
    totalSize += qMax<qint64>(0, length.toLongLong());
}

// A total that grows on the way must not move the bar backwards.
int VeskUpdaterEngine::percentDone()
{
    if (totalSize > 0)
        lastPercent = qMax(lastPercent, int(qMin<qint64>(100, totalDone * 100 / totalSize)));
    return lastPercent;
}

void VeskUpdaterEngine::requestFinished()
{
    QNetworkReply *finished = takeReply();
    if (!finished || state == Aborted)
        return;
    QString failure;
    if (finished->error() != QNetworkReply::NoError && statusError(finished).isEmpty()) {
        failure = finished->errorString();
        discardArchive();
    } else {
        failure = storeReceived(finished);
    }
    if (!failure.isEmpty()) {
        emit error(failure);
        return;
    }
    getNextUpdate();
}

void VeskUpdaterEngine::getNextUpdate()
{
    file.close();
    file.setFileName(QString());
    if (++curUpdate < updates.size()) {
        getCurUpdate();
        return;
    }
    state = Idle;
    emit downloadFinished();
}

void VeskUpdaterEngine::installUpdates()
{
    Packages packages;
    for (int i = 0; i < updates.size(); ++i) {
        QString failure;
        if (!installPackage(i, packages, failure)) {
            abandonRun(i, failure, packages);
            return;
        }
    }
    installSuccess = true;
    runFixScript();
    emit installFinished();
    removeDir(QDir::cleanPath(downloadDir));
}

bool VeskUpdaterEngine::installPackage(int index, Packages &packages, QString &failure)
{
    Update *update = updates.at(index);
    const QString name = componentName(update);
    packages.push_back(std::make_unique<VeskUpdatePackage>(update, process.arguments));
    emit installFile(name);
    log +=
        translated("Installing package %1:", "status information about currently installed package")
            .arg(name) +
        QLatin1Char('\n');
    QStringList entries;
    if (!packages.back()->install(downloadDir, failure, entries))
        return false;
    entries.sort();
    log += entries.join(QLatin1Char('\n')) + QLatin1String("\n\n");
    emit installProgress(100 * (index + 1) / updates.size());
    return true;
}

void VeskUpdaterEngine::abandonRun(int failed, const QString &failure, Packages &packages)
{
    QString text = translated("Failed installing package ") + componentName(updates.at(failed));
    if (!failure.isEmpty())
        text += QLatin1Char('\n') + failure;
    const bool retry = QMessageBox::warning(nullptr, translated("Update"), text,
                                            QMessageBox::Abort | QMessageBox::Retry,
                                            QMessageBox::Retry) == QMessageBox::Retry;
    emit installFile(
        translated("Rollback update", "restoring application to state before installing update"));
    emit installProgress(0);
    const bool restored = rollBack(packages);
    log = QStringLiteral("An error occured while installing updates");
    emit installFinished();
    // After a rollback that could not restore everything the backups are the only copies left.
    if (restored)
        removeDir(QDir::cleanPath(downloadDir));
    if (retry) {
        QProcess::startDetached(process.applicationFile, process.arguments);
        QCoreApplication::quit();
    }
}

// Newest package first, so that a file that two packages touched ends with its oldest backup.
// False when a package could not be restored completely.
bool VeskUpdaterEngine::rollBack(Packages &packages)
{
    bool restored = true;
    const int n = updates.size();
    for (int step = 0; step < n; ++step) {
        const size_t index = size_t(n - 1 - step);
        if (index < packages.size() && !packages.at(index)->unwind(downloadDir)) {
            restored = false;
            QMessageBox::critical(
                nullptr, translated("Update"),
                translated("An error occured while rolling back update progress. "
                           "Software may not work properly. Try reinstalling whole "
                           "application") +
                    QLatin1String("\n\n") +
                    translated("The backups of the replaced files are kept in %1")
                        .arg(QDir::cleanPath(packages.at(index)->backupDirectory())),
                QMessageBox::Ok);
            QCoreApplication::quit();
        }
        emit installProgress(100 * (step + 1) / n);
    }
    return restored;
}

void VeskUpdaterEngine::runFixScript()
{
    if (!FixScript(process.applicationDir, fixScriptLimitMs).run())
        log += translated("fix.sh did not finish within %1 s and was stopped.")
                   .arg(fixScriptLimitMs / 1000) +
               QLatin1Char('\n');
}
