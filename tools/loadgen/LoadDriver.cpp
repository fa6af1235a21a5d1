/*
 * Drives one single-threaded epoll loop over a fixed vector of clients, with the idle ones first
 * and the query clients after them. Each idle client sends a partial query once, and is reopened
 * when the server drops it. Each query client connects, sends its query and reads until the server
 * closes; complete or fail then closes the socket, updates the shared result and lowers busy. A
 * closed query client goes back to the waiting queue and starts the next query while the count and
 * the deadline allow it.
 */
#include "LoadDriver.h"

#include "SocketAddress.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

namespace {

// What a slow client has sent when it stops sending.
const QByteArray IdleQueryStart = "<s><update><component project='vesk' ";
// Each answered component shows up as one element that starts with this text, so counting it
// checks that an answer is complete.
const QByteArray RequestTag = "<request ";

constexpr int EventBatch = 512;
// Bounds each epoll_wait, so the loop checks the deadline again even when no event arrives.
constexpr int WaitMs = 100;
// An answer that grows past this size fails its query instead of growing further.
constexpr qsizetype MaxAnswerBytes = 64 * 1024 * 1024;
// Only the first ten reasons are kept; failed still counts every failure.
constexpr int KeptFailures = 10;
// Queries still in flight this long after the time is up count as failed.
constexpr qint64 LateMicros = 5000000;
// How long run waits for the idle connections to send their partial query before the clock starts,
// whether or not all of them have.
constexpr qint64 IdleSetupMicros = 5000000;

qint64 nowMicros()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // For example, 3 s and 250000000 ns give 3250000 µs.
    return qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

void raiseDescriptorLimit()
{
    rlimit limit;
    // Lifts the soft descriptor limit to the hard one, because every idle and query client holds a
    // socket; a refusal is ignored and shows up later as socket errors.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

bool isCompleteAnswer(const QByteArray &answer, int components)
{
    // For example, a query with two components needs an answer that ends in one of the updates
    // tags and holds exactly two request elements.
    return (answer.endsWith("</updates>") || answer.endsWith("<updates/>")) &&
           answer.count(RequestTag) == components;
}

} // namespace

struct LoadDriver::Client
{
    // -1 means closed; run and complete test this to know that a query has ended.
    int fd = -1;
    bool idle = false;
    bool idleSent = false;
    // Index into plan.queries of the query this client is sending.
    int query = 0;
    qsizetype sent = 0;
    qint64 startedMicros = 0;
    QByteArray answer;
};

LoadDriver::LoadDriver(const Plan &plan) : plan(plan)
{
    // The expected element count of each query is the number of "<component" in its text;
    // firstAnswers has one slot per query.
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    for (const QByteArray &query : plan.queries)
        componentsPerQuery.push_back(int(query.count("<component")));
    firstAnswers.resize(plan.queries.size());
}

LoadDriver::~LoadDriver()
{
    for (Client &client : clients)
        closeClient(client);
    if (epollFd >= 0)
        close(epollFd);
}

bool LoadDriver::connectClient(Client &client)
{
    // The connect does not block: EINPROGRESS counts as success, and its outcome arrives later as
    // an epoll event.
    client.fd = socket(plan.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (client.fd < 0)
        return false;
    if (connect(client.fd, reinterpret_cast<const sockaddr *>(&plan.address), plan.addressLength) !=
            0 &&
        errno != EINPROGRESS)
        return false;
    epoll_event event{};
    // Edge-triggered, so every handler reads or writes until EAGAIN; a socket left undrained gets
    // no further event.
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    // The payload is an index into clients, not a pointer, so clients must not be resized while
    // connections are registered.
    event.data.u64 = quint64(&client - clients.data());
    return epoll_ctl(epollFd, EPOLL_CTL_ADD, client.fd, &event) == 0;
}

void LoadDriver::closeClient(Client &client)
{
    if (client.fd >= 0)
        close(client.fd);
    client.fd = -1;
}

bool LoadDriver::openIdle(Client &client)
{
    // Cleared so that idleSending counts this connection again until its partial query has gone
    // out.
    client.idleSent = false;
    if (connectClient(client))
        return true;
    closeClient(client);
    return false;
}

int LoadDriver::idleSending() const
{
    int count = 0;
    for (int i = 0; i < plan.idle; ++i)
        count += clients[size_t(i)].idleSent ? 0 : 1;
    return count;
}

void LoadDriver::serveIdle(Client &client, uint32_t events)
{
    if (client.fd < 0)
        return;
    // The partial query is sent only when send takes it whole, and then never again on this
    // connection.
    if ((events & EPOLLOUT) && !client.idleSent &&
        send(client.fd, IdleQueryStart.constData(), size_t(IdleQueryStart.size()), MSG_NOSIGNAL) ==
            IdleQueryStart.size())
        client.idleSent = true;
    if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
        return;
    char discard[512];
    ssize_t size;
    // Drains and discards whatever the server writes, until EAGAIN, so that the edge trigger
    // reports the next arrival.
    while ((size = recv(client.fd, discard, sizeof discard, 0)) > 0) {
    }
    if (size == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        // Dropped by the server: reopened, so that as many stay open as asked.
        closeClient(client);
        ++idleReopened;
        openIdle(client);
    }
}

bool LoadDriver::mayStart() const
{
    // Both the count and the deadline bound new queries; queries already in flight still finish
    // after either runs out.
    return nextQuery < plan.requests && nowMicros() < deadlineMicros;
}

void LoadDriver::startQuery(Client &client)
{
    // Queries are taken in turn: with three queries, the sixth one started (nextQuery 5) sends
    // query 2.
    client.query = int(nextQuery++ % plan.queries.size());
    client.sent = 0;
    client.answer.resize(0);
    client.startedMicros = nowMicros();
    // busy goes up before the connect, so that fail, which lowers it, keeps it balanced when the
    // connect fails.
    ++busy;
    if (!connectClient(client)) {
        fail(client, QStringLiteral("connect: %1").arg(systemError(errno)));
        return;
    }
    sendQuery(client);
}

void LoadDriver::sendQuery(Client &client)
{
    const QByteArray &query = plan.queries.at(client.query);
    // Sends until the query is out, the socket is full (EAGAIN) or the client has failed and
    // closed; EINTR tries again.
    while (client.fd >= 0 && client.sent < query.size()) {
        const ssize_t sent = send(client.fd, query.constData() + client.sent,
                                  size_t(query.size() - client.sent), MSG_NOSIGNAL);
        if (sent > 0)
            client.sent += sent;
        else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        else if (sent < 0 && errno != EINTR)
            fail(client, QStringLiteral("send: %1").arg(systemError(errno)));
    }
}

void LoadDriver::receive(Client &client)
{
    char chunk[16 * 1024];
    while (client.fd >= 0) {
        // A size of 0 means the server closed, which ends the answer; complete closes the socket,
        // and that ends the loop.
        const ssize_t size = recv(client.fd, chunk, sizeof chunk, 0);
        if (size > 0) {
            client.answer.append(chunk, size);
            if (client.answer.size() > MaxAnswerBytes)
                fail(client, QStringLiteral("answer larger than %1 bytes").arg(MaxAnswerBytes));
        } else if (size == 0) {
            complete(client);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return;
        } else if (errno != EINTR) {
            fail(client, QStringLiteral("receive: %1").arg(systemError(errno)));
        }
    }
}

void LoadDriver::complete(Client &client)
{
    if (!isCompleteAnswer(client.answer, componentsPerQuery.at(size_t(client.query)))) {
        fail(client, QStringLiteral("incomplete answer of %1 bytes: %2")
                         .arg(client.answer.size())
                         .arg(QString::fromUtf8(client.answer.left(200))));
        return;
    }
    // Answers are compared with --expect when it was given, and otherwise with the first complete
    // answer to the same query, which becomes the reference.
    QByteArray &reference = plan.expected.isEmpty() ? firstAnswers[client.query] : plan.expected;
    if (reference.isEmpty())
        reference = client.answer;
    if (client.answer != reference) {
        fail(client, QStringLiteral("answer differs from the first one to the same query: %1")
                         .arg(QString::fromUtf8(client.answer.left(200))));
        return;
    }
    // The latency runs from startQuery to the server's close.
    result->latencyMicros.push_back(uint32_t(nowMicros() - client.startedMicros));
    ++result->answered;
    closeClient(client);
    --busy;
}

void LoadDriver::fail(Client &client, const QString &why)
{
    ++result->failed;
    if (result->failures.size() < KeptFailures)
        result->failures << why;
    closeClient(client);
    --busy;
}

bool LoadDriver::run(Result &out, QString &error)
{
    // run refuses an address that is not loopback on its own, whatever the caller checked.
    if (epollFd < 0 || plan.queries.isEmpty() || !SocketAddress::isLoopback(plan.address)) {
        error = QStringLiteral("nothing to send, or the address is not a loopback address");
        return false;
    }
    out = Result();
    result = &out;
    raiseDescriptorLimit();
    // Sized once, before any connection registers its index with epoll: the idle clients first,
    // then the query clients.
    clients.resize(size_t(plan.idle + plan.clients));
    epoll_event events[EventBatch];

    for (int i = 0; i < plan.idle; ++i) {
        clients[size_t(i)].idle = true;
        if (!openIdle(clients[size_t(i)])) {
            error =
                QStringLiteral("cannot open idle connection %1: %2").arg(i).arg(systemError(errno));
            return false;
        }
    }
    // The idle connections are in place before the clock starts.
    const qint64 idleDeadline = nowMicros() + IdleSetupMicros;
    // Waits until every idle connection has sent its partial query, or for 5 s, whichever comes
    // first.
    while (idleSending() > 0 && nowMicros() < idleDeadline) {
        const int count = epoll_wait(epollFd, events, EventBatch, WaitMs);
        for (int i = 0; i < count; ++i)
            serveIdle(clients[events[i].data.u64], events[i].events);
    }

    started = nowMicros();
    deadlineMicros = started + qint64(plan.seconds * 1e6);
    std::deque<size_t> waiting;
    for (int i = plan.idle; i < plan.idle + plan.clients; ++i)
        waiting.push_back(size_t(i));
    qint64 lastAnswer = started;
    while (true) {
        while (!waiting.empty() && mayStart()) {
            Client &client = clients[waiting.front()];
            waiting.pop_front();
            // A client whose connect failed has already been counted as failed, and is queued
            // again for the next query.
            startQuery(client);
            if (client.fd < 0)
                waiting.push_back(size_t(&client - clients.data()));
        }
        // Ends once no query is in flight and none may start: all have been sent, the time is up,
        // or no client is waiting.
        if (busy == 0)
            break;
        const int count = epoll_wait(epollFd, events, EventBatch, WaitMs);
        for (int i = 0; i < count; ++i) {
            Client &client = clients[events[i].data.u64];
            // Skips events for a client that was already closed.
            if (client.fd < 0)
                continue;
            if (client.idle) {
                serveIdle(client, events[i].events);
                continue;
            }
            if (events[i].events & EPOLLOUT)
                sendQuery(client);
            if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
                receive(client);
            // A query client that closed during this event, answered or failed, marks the latest
            // end and is free for the next query.
            if (client.fd < 0) {
                lastAnswer = nowMicros();
                waiting.push_back(size_t(&client - clients.data()));
            }
        }
        // Once 5 s past the deadline, every query still open fails, which brings busy to zero and
        // ends the loop.
        if (nowMicros() > deadlineMicros + LateMicros) {
            for (size_t i = size_t(plan.idle); i < clients.size(); ++i) {
                if (clients[i].fd >= 0)
                    fail(clients[i], QStringLiteral("no answer in time"));
            }
        }
    }
    // The time runs from the start to the last query that ended, not to the deadline.
    out.seconds = double(lastAnswer - started) / 1e6;
    out.idleReopened = idleReopened;
    for (int i = 0; i < plan.idle; ++i)
        out.idleOpen += clients[size_t(i)].fd >= 0 ? 1 : 0;
    result = nullptr;
    return true;
}
