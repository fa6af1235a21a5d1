#include "PackageDownload.h"

#include "Endpoints.h"

#include "PackageFiles.h"
#include "Translation.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStorageInfo>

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
    return Translation::of(QT_TRANSLATE_NOOP("translation", "The server answered %1 %2 for %3"))
        .arg(QString::number(status), reason, response->url().toDisplayString());
}

QString changedOnServer(const QUrl &url)
{
    return Translation::of(
               QT_TRANSLATE_NOOP("translation",
                                 "The package %1 changed on the server during the download"))
        .arg(url.toDisplayString());
}

// HEAD only sizes the download; a server that does not take HEAD still serves the GET.
bool sizeRefused(QNetworkReply *response)
{
    const int status = statusOf(response);
    return status == 405 || status == 501;
}

// What proves on a later attempt that the server still has the same file.
QByteArray validatorOf(QNetworkReply *response)
{
    const QByteArray etag = response->rawHeader("ETag");
    return etag.isEmpty() ? response->rawHeader("Last-Modified") : etag;
}

// "bytes <first>-<last>/<length>": the first byte, and the whole length (-1 when unknown).
bool parseContentRange(const QByteArray &header, qint64 &first, qint64 &length)
{
    static const QRegularExpression pattern(QStringLiteral("^bytes (\\d+)-(\\d+)/(\\d+|\\*)$"));
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(header.trimmed()));
    if (!match.hasMatch())
        return false;
    first = match.captured(1).toLongLong();
    length = match.captured(3) == QLatin1String("*") ? -1 : match.captured(3).toLongLong();
    return true;
}

} // namespace

PackageDownload::PackageDownload(QNetworkAccessManager &network, const QUrl &url,
                                 const QString &fileName, QObject *parent)
    : QObject(parent), network(network), url(url), file(fileName), port(Endpoints::PackagePort)
{
    stall.setSingleShot(true);
    retryWait.setSingleShot(true);
    connect(&stall, &QTimer::timeout, this, &PackageDownload::stalled);
    connect(&retryWait, &QTimer::timeout, this, &PackageDownload::attempt);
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
    // Unbuffered, so that a full disk is reported by the write that meets it; a new file, so
    // that nothing planted at its name is ever taken for the package.
    if (!file.open(QIODevice::ReadWrite | QIODevice::NewOnly | QIODevice::Unbuffered)) {
        fail(file.errorString());
        return;
    }
    attempt();
}

void PackageDownload::abort()
{
    retryWait.stop();
    stall.stop();
    if (QNetworkReply *aborted = takeReply())
        aborted->abort();
    if (!done)
        discard();
}

void PackageDownload::remove()
{
    abort();
    discard();
}

QNetworkReply *PackageDownload::send(bool head)
{
    QUrl target;
    target.setScheme(QStringLiteral("http"));
    target.setHost(url.host());
    target.setPort(port);
    target.setPath(url.path());
    QNetworkRequest request(target);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    // Every byte is counted and checked here; a transfer encoding would hide the length.
    request.setRawHeader("Accept-Encoding", "identity");
    // Requests to one host share kept-alive connections. One that stalls or breaks is never
    // taken up again: an attempt that ends early aborts its reply, which closes its connection.
    // A first GET may have another GET sent behind it on its connection (a package its
    // signature), so that the two share a round trip; a later attempt never queues behind
    // another transfer, and goes out on an idle connection or a fresh one.
    if (!head && ++gets == 1)
        request.setAttribute(QNetworkRequest::HttpPipeliningAllowedAttribute, true);
    if (!head && file.size() > 0) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(file.size()) + '-');
        request.setRawHeader("If-Range", validator);
    }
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
    if (!sizeRefused(response) && !(missingAllowed && statusOf(response) == 404)) {
        QString failure = statusError(response);
        if (failure.isEmpty() && response->error() != QNetworkReply::NoError)
            failure = response->errorString();
        if (!failure.isEmpty()) {
            fail(failure);
            return;
        }
    }
    const QVariant length = response->header(QNetworkRequest::ContentLengthHeader);
    emit sized(length.isValid() && statusOf(response) < 300 ? qMax<qint64>(0, length.toLongLong())
                                                            : -1);
}

// Resuming needs proof that the server still has the same file; without it the file starts
// over, so that the bytes of two different files are never joined.
void PackageDownload::attempt()
{
    ++attempts;
    headersJudged = false;
    if (file.size() > 0 && validator.isEmpty())
        startOver();
    reply = send(false);
    connect(reply, &QNetworkReply::metaDataChanged, this, &PackageDownload::headersArrived);
    connect(reply, &QNetworkReply::readyRead, this, &PackageDownload::dataArrived);
    connect(reply, &QNetworkReply::finished, this, &PackageDownload::attemptFinished);
    if (gets == 1)
        connect(reply, &QNetworkReply::requestSent, this, &PackageDownload::sent);
    stall.start(rules.stallMs);
}

void PackageDownload::headersArrived()
{
    if (!reply || headersJudged || statusOf(reply) == 0)
        return;
    headersJudged = true;
    QString reason;
    const Verdict verdict = judgeHeaders(reply, reason);
    if (verdict != Verdict::Continue)
        endAttempt(verdict, reason);
}

PackageDownload::Verdict PackageDownload::judgeHeaders(QNetworkReply *response, QString &reason)
{
    const int status = statusOf(response);
    if (status == 404 && missingAllowed) {
        missing = true;
        return Verdict::Continue;
    }
    reason = statusError(response);
    if (status >= 500 || status == 408 || status == 429)
        return Verdict::Retry;
    if (status == 416)
        return Verdict::StartOver;
    if (status >= 400)
        return Verdict::Fail;
    const QByteArray answered = validatorOf(response);
    if (status == 206) {
        qint64 first = -1;
        qint64 length = -1;
        if (!parseContentRange(response->rawHeader("Content-Range"), first, length) ||
            first != file.size() || answered != validator) {
            reason = changedOnServer(url);
            return Verdict::StartOver;
        }
        total = length;
        return Verdict::Continue;
    }
    // The whole file: the server does not resume, or its file is another one now.
    if (file.size() > 0) {
        const bool changed = !validator.isEmpty() && answered != validator;
        startOver();
        if (changed) {
            if (startedOver) {
                reason = changedOnServer(url);
                return Verdict::Fail;
            }
            startedOver = true;
        }
    }
    validator = answered;
    const QVariant length = response->header(QNetworkRequest::ContentLengthHeader);
    total = length.isValid() ? length.toLongLong() : -1;
    if (total >= 0) {
        emit announced(total);
        limit = -1;
    } else {
        const qint64 free =
            QStorageInfo(QFileInfo(file.fileName()).absolutePath()).bytesAvailable();
        limit = free - qMin(rules.spaceMargin, free / 10);
    }
    return Verdict::Continue;
}

void PackageDownload::dataArrived()
{
    if (!reply)
        return;
    stall.start(rules.stallMs);
    headersArrived();
    if (!reply)
        return;
    const QString failure = store(reply);
    if (!failure.isEmpty())
        endAttempt(Verdict::Fail, failure);
    else if (maxBytes >= 0 && file.size() > maxBytes)
        complete();
}

// Writes what has arrived to the file; returns why the download cannot go on, or nothing.
QString PackageDownload::store(QNetworkReply *response)
{
    QByteArray data = response->readAll();
    if (missing || data.isEmpty())
        return QString();
    if (maxBytes >= 0)
        data.truncate(qMax<qint64>(0, maxBytes + 1 - file.size()));
    if (!PackageFiles::writeAll(file, data.constData(), data.size()))
        return file.errorString();
    hashing.add(data);
    const qint64 stored = file.size();
    if (total >= 0 && stored > total)
        return Translation::of(
                   QT_TRANSLATE_NOOP("translation",
                                     "The server sent more than the %1 bytes it announced for %2"))
            .arg(total)
            .arg(url.toDisplayString());
    if (limit >= 0 && stored > limit)
        return Translation::of(
                   QT_TRANSLATE_NOOP(
                       "translation",
                       "There is not enough free space in %1: %2 are needed, %3 are free."))
            .arg(QFileInfo(file.fileName()).absolutePath(),
                 QLocale::system().formattedDataSize(stored),
                 QLocale::system().formattedDataSize(limit));
    emit received(stored);
    return QString();
}

void PackageDownload::attemptFinished()
{
    QNetworkReply *response = reply;
    if (!response)
        return;
    stall.stop();
    headersArrived();
    if (!reply)
        return;
    QString failure;
    if (statusError(response).isEmpty() || missing)
        failure = store(response);
    if (!failure.isEmpty()) {
        endAttempt(Verdict::Fail, failure);
        return;
    }
    if (response->error() != QNetworkReply::NoError && !missing) {
        // A request that waited on a connection which another transfer's trouble ended never
        // reached the server: the server is not the one to wait for.
        if (statusOf(response) == 0 && !resentUnanswered &&
            response->error() == QNetworkReply::RemoteHostClosedError) {
            resentUnanswered = true;
            --attempts;
            endAttempt(Verdict::Resend, response->errorString());
            return;
        }
        endAttempt(Verdict::Retry, response->errorString());
        return;
    }
    if (total >= 0 && file.size() < total && !missing &&
        !(maxBytes >= 0 && file.size() > maxBytes)) {
        endAttempt(Verdict::Retry,
                   Translation::of(QT_TRANSLATE_NOOP("translation",
                                                     "The connection ended after %1 of %2 bytes"))
                       .arg(file.size())
                       .arg(total));
        return;
    }
    complete();
}

void PackageDownload::complete()
{
    stall.stop();
    if (QNetworkReply *ended = takeReply())
        ended->abort();
    if (missing)
        discard();
    fileHash = hashing.result();
    done = true;
    emit finished();
}

void PackageDownload::stalled()
{
    endAttempt(Verdict::Retry,
               Translation::of(QT_TRANSLATE_NOOP("translation", "No data arrived for %1 s"))
                   .arg(QString::number(rules.stallMs / 1000.0)));
}

void PackageDownload::endAttempt(Verdict verdict, const QString &reason)
{
    stall.stop();
    if (QNetworkReply *stopped = takeReply())
        stopped->abort();
    if (verdict == Verdict::StartOver) {
        if (startedOver) {
            fail(reason);
            return;
        }
        startedOver = true;
        startOver();
        verdict = Verdict::Retry;
    }
    if (verdict == Verdict::Resend) {
        retryWait.start(0);
        return;
    }
    // A connection that broke after bringing the package further is taken up again at once.
    if (verdict == Verdict::Retry && file.size() > furthest) {
        furthest = file.size();
        attempts = 0;
        retryWait.start(0);
        return;
    }
    if (verdict == Verdict::Retry && attempts <= rules.retryWaitsMs.size()) {
        retryWait.start(rules.retryWaitsMs.value(attempts - 1));
        return;
    }
    if (verdict == Verdict::Retry && attempts > 1)
        fail(Translation::of(QT_TRANSLATE_NOOP("translation",
                                               "%1 could not be downloaded after %2 attempts: %3"))
                 .arg(url.toDisplayString(), QString::number(attempts), reason));
    else
        fail(reason);
}

void PackageDownload::startOver()
{
    file.resize(0);
    file.seek(0);
    hashing.reset();
    validator.clear();
    total = -1;
    emit received(0);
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
