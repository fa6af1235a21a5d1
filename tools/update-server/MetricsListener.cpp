/*
 * Serves metrics over HTTP from a thread of its own. start opens the listener and a stop eventfd,
 * then runs serve, which polls both and handles one connection at a time to the end. handle reads
 * the request head within a deadline and a size cap, then respond parses the request line and
 * builds the reply. The destructor writes the eventfd and joins the thread.
 */
#include "MetricsListener.h"

#include "ListeningSockets.h"
#include "ServerLog.h"
#include "ServerMetrics.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int Backlog = 16;
// Once the request reaches this size, reading stops and the request is answered, or refused by
// respond if it is incomplete.
constexpr qsizetype MaxRequestBytes = 8192;
// Covers the whole request, however many reads it takes.
constexpr int RequestTimeoutMs = 2000;
// Bounds the blocking send of the answer.
constexpr int SendTimeoutSeconds = 5;

qint64 monotonicMillis()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Content-Length always gives the body's size, even for HEAD, where the body is left out.
QByteArray response(const char *status, const char *type, const QByteArray &body, bool withBody)
{
    QByteArray text = QByteArray("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
                      "\r\nContent-Length: " + QByteArray::number(body.size()) +
                      "\r\nConnection: close\r\n\r\n";
    if (withBody)
        text += body;
    return text;
}

// Gives up silently on an error or send timeout; the connection is closed by serve either way.
void sendAll(int fd, const QByteArray &data)
{
    qsizetype sent = 0;
    while (sent < data.size()) {
        const ssize_t done =
            send(fd, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return;
        sent += done;
    }
}

} // namespace

MetricsListener::MetricsListener(const ServerMetrics &metrics) : metrics(metrics) {}

// The thread is signalled only if it was started; the descriptors are closed either way.
MetricsListener::~MetricsListener()
{
    if (thread.joinable()) {
        const uint64_t one = 1;
        if (write(stopFd, &one, sizeof one) < 0)
            ServerLog::note(QStringLiteral("metrics: cannot stop the listener"));
        thread.join();
    }
    for (int fd : {listenFd, stopFd}) {
        if (fd >= 0)
            close(fd);
    }
}

bool MetricsListener::start(const QString &hostPort, QString &error)
{
    listenFd = ListeningSockets::open(hostPort, Backlog, error);
    if (listenFd < 0) {
        error = QStringLiteral("--metrics-listen: %1").arg(error);
        return false;
    }
    stopFd = eventfd(0, EFD_CLOEXEC);
    if (stopFd < 0) {
        error = QStringLiteral("eventfd: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // The thread uses this object, and the destructor joins it before the members go away.
    thread = std::thread([this] { serve(); });
    return true;
}

QByteArray MetricsListener::address() const
{
    return ListeningSockets::localAddress(listenFd);
}

// Any event on the stop eventfd, error included, ends the thread; a failed accept is skipped.
void MetricsListener::serve()
{
    for (;;) {
        pollfd fds[2] = {{stopFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[0].revents)
            return;
        if (!(fds[1].revents & POLLIN))
            continue;
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            handle(fd);
            close(fd);
        }
    }
}

void MetricsListener::handle(int fd)
{
    const qint64 deadline = monotonicMillis() + RequestTimeoutMs;
    QByteArray request;
    char chunk[2048];
    // Stops at the blank line that ends the head, at the size cap, or when the deadline passes
    // without data; a closed or failed read returns with no answer.
    while (!request.contains("\r\n\r\n") && request.size() < MaxRequestBytes) {
        const qint64 left = deadline - monotonicMillis();
        pollfd readable = {fd, POLLIN, 0};
        if (left <= 0 || poll(&readable, 1, int(left)) <= 0)
            return;
        const ssize_t size = recv(fd, chunk, sizeof chunk, 0);
        if (size <= 0 && !(size < 0 && (errno == EINTR || errno == EAGAIN)))
            return;
        if (size > 0)
            request.append(chunk, size);
    }
    // The answer is written blocking, within a time limit of its own.
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    const timeval timeout = {SendTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sendAll(fd, respond(request));
}

// Checks in order: a well-formed request line (400), the path without its query string (404), then
// the method (405). A valid HEAD gets the headers of the 200 answer with no body.
QByteArray MetricsListener::respond(const QByteArray &request) const
{
    const qsizetype end = request.indexOf("\r\n\r\n");
    // qMax keeps left() from taking the whole request when no blank line was found; that case is
    // refused on the next line anyway.
    const QList<QByteArray> line =
        request.left(qMax<qsizetype>(end, 0)).split('\r').first().split(' ');
    if (end < 0 || line.size() != 3 || !line.at(2).startsWith("HTTP/1."))
        return response("400 Bad Request", "text/plain", "bad request\n", true);
    const QByteArray &method = line.at(0);
    const QByteArray path = line.at(1).split('?').first();
    if (path != "/metrics")
        return response("404 Not Found", "text/plain", "the metrics are at /metrics\n", true);
    if (method != "GET" && method != "HEAD")
        return response("405 Method Not Allowed", "text/plain", "GET only\n", true);
    return response("200 OK", "text/plain; version=0.0.4; charset=utf-8", metrics.render(),
                    method == "GET");
}
