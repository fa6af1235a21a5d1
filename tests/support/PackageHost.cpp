/*
 * Runs a LoopbackServer whose per-connection handler reads requests one after another and passes
 * each to the answer lambda, which serves files from the path map. The handler, the lambda and the
 * object share one State through a shared_ptr. Its mutex guards the maps and the log, while the
 * counters and the stop flag are atomics.
 */
#include "PackageHost.h"

#include "HttpExchange.h"

#include <QMutex>
#include <QTcpSocket>
#include <QThread>

#include <sys/socket.h>

#include <atomic>

struct PackageHost::State
{
    QMap<QByteArray, QByteArray> files;
    mutable QMutex mutex;
    QMap<QPair<QByteArray, int>, Fault> faults;
    // Each GET increments its path's count before the fault lookup, so the first GET of a path
    // looks up number 1. A HEAD is not counted.
    QMap<QByteArray, int> gets;
    QStringList log;
    std::atomic<int> open{0};
    std::atomic<int> nextConnection{0};
    std::atomic<bool> stopping{false};
    std::atomic<int> resets{0};
};

namespace {

QByteArray etagOf(const QByteArray &path)
{
    // Depends only on the path, so every connection sends the same ETag for a file and a resumed
    // request's If-Range matches it.
    return "\"" + QByteArray::number(qHash(path), 16) + '"';
}

void send(QTcpSocket &socket, const QByteArray &data)
{
    // Writes in 64 KiB pieces and waits for each to drain, giving up on a piece after 5 s without
    // progress. It stops once the socket is no longer connected.
    for (qsizetype at = 0; at < data.size() && socket.state() == QAbstractSocket::ConnectedState;
         at += 64 * 1024) {
        socket.write(data.mid(at, 64 * 1024));
        while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(5000)) {
        }
    }
}

// Ends the connection as a broken network or a crashed server does: with a reset.
void reset(QTcpSocket &socket)
{
    // A linger of zero seconds makes the close send a TCP reset instead of the orderly end.
    const linger abrupt{1, 0};
    ::setsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
    socket.abort();
}

} // namespace

PackageHost::PackageHost(const QMap<QByteArray, QByteArray> &files, const QHostAddress &address,
                         quint16 port)
    : state(std::make_shared<State>())
{
    state->files = files;
    // Answers one request; false when the connection is over.
    const auto answer = [state = state](QTcpSocket &socket, const HttpExchange &request,
                                        int connection) {
        const QByteArray range = request.headers.value("range");
        QMutexLocker locker(&state->mutex);
        state->log.append(
            QStringLiteral("%1 %2 %3 %4")
                .arg(connection)
                .arg(QString::fromLatin1(request.method), QString::fromLatin1(request.path),
                     range.isEmpty() ? QStringLiteral("-") : QString::fromLatin1(range)));
        const auto found = state->files.constFind(request.path);
        // An unknown path gets an empty 404, and the connection stays open for the next request.
        if (found == state->files.constEnd()) {
            locker.unlock();
            send(socket, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            return true;
        }
        const QByteArray file = *found;
        const QByteArray etag = etagOf(request.path);
        Fault fault;
        bool faulty = false;
        if (request.method == "GET") {
            const auto key = qMakePair(request.path, ++state->gets[request.path]);
            faulty = state->faults.contains(key);
            fault = state->faults.value(key);
        }
        locker.unlock();
        qint64 from = 0;
        // A range is honoured only when If-Range equals the ETag. "bytes=100-" gives from 100,
        // while "bytes=0-" or a missing If-Range leaves from at 0 and yields a plain 200 with the
        // whole file.
        if (range.startsWith("bytes=") && request.headers.value("if-range") == etag)
            from = range.mid(6, range.indexOf('-') - 6).toLongLong();
        QByteArray head = from > 0 ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
        head += "Content-Length: " + QByteArray::number(file.size() - from) + "\r\nETag: " + etag +
                "\r\n";
        // For a 1000-byte file from 100: Content-Length 900 and Content-Range bytes 100-999/1000.
        if (from > 0)
            head += "Content-Range: bytes " + QByteArray::number(from) + '-' +
                    QByteArray::number(file.size() - 1) + '/' + QByteArray::number(file.size()) +
                    "\r\n";
        send(socket, head + "\r\n");
        if (request.method == "HEAD")
            return true;
        if (!faulty) {
            send(socket, file.mid(from));
            return true;
        }
        // The fault's byte count starts at the body being sent, so after a range it counts from
        // 'from'.
        send(socket, file.mid(from, fault.after));
        if (fault.kind == Fault::ResetAll)
            ++state->resets;
        if (fault.kind != Fault::Stall) {
            // The bytes sent are on their way before the reset, which would discard them.
            QThread::msleep(200);
            reset(socket);
            return false;
        }
        // A stall keeps the connection silent until the client closes it or the host is stopping,
        // waiting at most 50 ms at a time.
        while (socket.state() == QAbstractSocket::ConnectedState && !state->stopping)
            socket.waitForReadyRead(50);
        return false;
    };
    server = std::make_unique<LoopbackServer>(
        [state = state, answer](QTcpSocket &socket) {
            // Connections are numbered from 1 in order of acceptance, and that number begins each
            // log line. The resets snapshot means a ResetAll ends only the connections already
            // open when it happened.
            const int connection = ++state->nextConnection;
            const int resets = state->resets;
            ++state->open;
            while (!state->stopping) {
                if (state->resets != resets) {
                    reset(socket);
                    break;
                }
                HttpExchange request;
                // A failed read on a socket that is still connected loops again, so stopping and
                // resets are rechecked while the client is idle.
                if (!request.read(socket, 20)) {
                    if (socket.state() == QAbstractSocket::ConnectedState)
                        continue;
                    break;
                }
                // As real servers do, the client may ask for the connection to end.
                if (!answer(socket, request, connection) ||
                    request.headers.value("connection").toLower() == "close")
                    break;
            }
            --state->open;
        },
        port, address, LoopbackServer::Mode::AllAtOnce);
}

PackageHost::~PackageHost()
{
    // Set before the server is destroyed, so that idle loops and stalls in the handlers see it and
    // return.
    state->stopping = true;
    server.reset();
}

void PackageHost::setFault(const QByteArray &path, int get, Fault fault)
{
    QMutexLocker locker(&state->mutex);
    state->faults.insert(qMakePair(path, get), fault);
}

int PackageHost::openConnections() const
{
    return state->open.load();
}

QStringList PackageHost::log() const
{
    QMutexLocker locker(&state->mutex);
    return state->log;
}

QStringList PackageHost::requestsFor(const QByteArray &method, const QByteArray &path) const
{
    // The spaces on both sides match whole fields: " GET /a " finds "2 GET /a -" but not a line
    // for /ab.
    const QString wanted = QLatin1Char(' ') + QString::fromLatin1(method + ' ' + path + ' ');
    QStringList found;
    for (const QString &line : log()) {
        if (line.contains(wanted))
            found.append(line);
    }
    return found;
}
