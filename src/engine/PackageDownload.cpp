#include "PackageDownload.h"

#include "Endpoints.h"

#include "PackageFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace {

int statusOf(QNetworkReply *response)
{
    return response->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// A server's error page must never be taken for a package.
QString statusError(QNetworkReply *response)
{
    const int status = statusOf(response);
    if (status < 400)
        return QString();
    const QString reason = QString::fromLatin1(
        response->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray());
    return QCoreApplication::translate("translation", "The server answered %1 %2 for %3", "nc")
        .arg(QString::number(status), reason, response->url().toDisplayString());
}

// HEAD only sizes the download; a server that does not take HEAD still serves the GET.
bool sizeRefused(QNetworkReply *response)
{
    const int status = statusOf(response);
    return status == 405 || status == 501;
}

} // namespace

PackageDownload::PackageDownload(QNetworkAccessManager &network, const QUrl &url,
                                 const QString &fileName, QObject *parent)
    : QObject(parent), network(network), url(url), file(fileName)
{
}

PackageDownload::~PackageDownload()
{
    abort();
}

void PackageDownload::requestSize()
{
    reply = send(true);
    connect(reply, &QNetworkReply::finished, this, &PackageDownload::headFinished);
}

void PackageDownload::start()
{
    // A link in a sub-directory keeps its directories below the download directory.
    QDir().mkpath(QFileInfo(file.fileName()).absolutePath());
    // Unbuffered, so that a full disk is reported by the write that meets it.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        fail(file.errorString());
        return;
    }
    reply = send(false);
    connect(reply, &QNetworkReply::readyRead, this, &PackageDownload::dataArrived);
    connect(reply, &QNetworkReply::finished, this, &PackageDownload::getFinished);
}

void PackageDownload::abort()
{
    if (QNetworkReply *aborted = takeReply())
        aborted->abort();
    if (!complete)
        discard();
}

QNetworkReply *PackageDownload::send(bool head)
{
    QUrl target;
    target.setScheme(QStringLiteral("http"));
    target.setHost(url.host());
    target.setPort(Endpoints::PackagePort);
    target.setPath(url.path());
    QNetworkRequest request(target);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply *sent = head ? network.head(request) : network.get(request);
    sent->setReadBufferSize(Endpoints::DownloadBufferBytes);
    return sent;
}

// The reply leaves this object's hands before anything is reported about it: a report may open
// a message box whose event loop delivers the reply's remaining signals.
QNetworkReply *PackageDownload::takeReply()
{
    QNetworkReply *taken = reply;
    reply = nullptr;
    if (taken) {
        disconnect(taken, nullptr, this, nullptr);
        taken->deleteLater();
    }
    return taken;
}

void PackageDownload::headFinished()
{
    QNetworkReply *response = takeReply();
    if (!response)
        return;
    if (!sizeRefused(response)) {
        QString failure = statusError(response);
        if (failure.isEmpty() && response->error() != QNetworkReply::NoError)
            failure = response->errorString();
        if (!failure.isEmpty()) {
            fail(failure);
            return;
        }
    }
    const QVariant length = response->header(QNetworkRequest::ContentLengthHeader);
    emit sized(length.isValid() && !sizeRefused(response) ? qMax<qint64>(0, length.toLongLong())
                                                          : -1);
}

void PackageDownload::dataArrived()
{
    if (!reply)
        return;
    const QString failure = store(reply);
    if (failure.isEmpty())
        return;
    QNetworkReply *stopped = takeReply();
    if (stopped->error() == QNetworkReply::NoError)
        stopped->abort();
    fail(failure);
}

void PackageDownload::getFinished()
{
    QNetworkReply *response = takeReply();
    if (!response)
        return;
    QString failure;
    if (response->error() != QNetworkReply::NoError && statusError(response).isEmpty())
        failure = response->errorString();
    else
        failure = store(response);
    if (!failure.isEmpty()) {
        fail(failure);
        return;
    }
    file.close();
    complete = true;
    emit finished();
}

// Writes what has arrived to the file; returns why the download cannot go on, or nothing.
QString PackageDownload::store(QNetworkReply *response)
{
    const QString status = statusError(response);
    if (!status.isEmpty())
        return status;
    if (!announcedLength) {
        const QVariant length = response->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid()) {
            announcedLength = true;
            emit announced(qMax<qint64>(0, length.toLongLong()));
        }
    }
    const QByteArray data = response->readAll();
    if (!PackageFiles::writeAll(file, data.constData(), data.size()))
        return file.errorString();
    if (!data.isEmpty())
        emit received(file.pos());
    return QString();
}

void PackageDownload::fail(const QString &reason)
{
    discard();
    emit failed(reason);
}

// A package that did not arrive whole must not stay behind looking like one.
void PackageDownload::discard()
{
    if (file.isOpen() || QFileInfo::exists(file.fileName())) {
        file.close();
        file.remove();
    }
}
