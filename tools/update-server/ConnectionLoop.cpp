/*
 * Runs one epoll loop that accepts connections, reads one query from each, answers it and closes
 * the connection. run waits on epoll and hands each ready descriptor to dispatch, which routes it
 * to the stop or reopen eventfd, a listener, or the connection in byFd. A connection lives in the
 * reading queue while its query arrives through receive and take, moves to the writing queue when
 * answer cannot send the whole document at once, and always ends through finish and close. The
 * counters open and buffered, the accepting flag and the two deadline-ordered queues are shared by
 * all of these, so expire and nextTimeoutMs need to look only at queue heads.
 */
#include "ConnectionLoop.h"

#include "ProxyHeader.h"
#include "ServerMetrics.h"
#include "SocketAddress.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// The end of a query: take answers with the bytes up to and including this marker, and answer then
// drops anything the client sent after it.
const QByteArray QueryEnd = "</update></s>";

// Accepts per wake-up, so that a flood of new connections never starves the open ones.
constexpr int AcceptBatch = 64;
// How long listeners stay off after a pause before run turns them on again; close turns them on
// sooner when a connection ends.
constexpr int ResumeAcceptMs = 100;
// The first pause is always noted, because lastPauseNoteMs starts far in the past.
constexpr qint64 PauseNoteEveryMs = 10000;
// Caps each epoll_wait, so the loop wakes at least this often even with no deadline due.
constexpr int MaxWaitMs = 1000;
// Ready descriptors taken from one epoll_wait; any more are reported by the next wait.
constexpr int EventBatch = 256;
// A recv that fills the whole chunk may have left more bytes waiting, so receive reads again.
constexpr size_t ReadChunk = 16 * 1024;

// Microseconds on the monotonic clock, so wall-clock changes never move a deadline or a logged
// duration; for example 5 s and 2,500,000 ns give 5,002,500.
qint64 monotonicMicros()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Milliseconds on the same clock, for deadlines and the accept pause.
qint64 monotonicMillis()
{
    return monotonicMicros() / 1000;
}

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

} // namespace

// One slot per descriptor number, reused when the kernel hands out that number again: start resets
// the fields that change per connection, and close empties the buffers.
struct ConnectionLoop::Connection
{
    // -1 once closed, which lets dispatch ignore an event for a slot whose connection has ended.
    int fd = -1;
    // Tells dispatch whether an event means send or receive, and close which queue to unlink from.
    bool writing = false;
    uint32_t events = 0; // what epoll watches; 0 while not registered
    qint64 startedMicros = 0;
    // The query deadline while reading and the answer deadline while writing; onStop can move a
    // reading one earlier.
    qint64 deadlineMs = 0;
    // The client: after a PROXY header, the address that header named.
    sockaddr_storage peer{};
    sockaddr_storage balancer{}; // the peer that sent a PROXY header naming the client
    bool awaitingProxyHeader = false;
    QByteArray input;
    QByteArray output;
    // Bytes of output already sent; sendRest resumes from here.
    qsizetype sent = 0;
    qsizetype accounted = 0; // bytes counted against the buffer budget
    UpdateServer::Tally tally;
    // Links of the intrusive reading or writing queue.
    Connection *previous = nullptr;
    Connection *next = nullptr;
};

namespace {

// Appends at the tail in constant time; the queues stay ordered by deadline because every
// connection enqueued gets now plus the same fixed timeout.
template <typename Queue, typename Connection> void enqueue(Queue &queue, Connection *c)
{
    c->previous = queue.tail;
    c->next = nullptr;
    (queue.tail ? queue.tail->next : queue.head) = c;
    queue.tail = c;
}

// Unlinks c from any position; c must be in this queue, or head and tail go wrong.
template <typename Queue, typename Connection> void dequeue(Queue &queue, Connection *c)
{
    (c->previous ? c->previous->next : queue.head) = c->next;
    (c->next ? c->next->previous : queue.tail) = c->previous;
    c->previous = c->next = nullptr;
}

} // namespace

// Creation failures leave a descriptor at -1; the constructor reports nothing, and addListener
// turns that into an error.
ConnectionLoop::ConnectionLoop(const UpdateServer &server, const Limits &limits, ServerLog &log)
    : server(server), limits(limits), log(log)
{
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    reopenFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    for (int fd : {stopFd, reopenFd}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (epollFd >= 0 && fd >= 0)
            epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
    }
}

// Connections still open are closed without a log record, since close is used here and not finish.
ConnectionLoop::~ConnectionLoop()
{
    while (reading.head)
        close(reading.head);
    while (writing.head)
        close(writing.head);
    for (int fd : listeners)
        ::close(fd);
    for (int fd : {epollFd, stopFd, reopenFd}) {
        if (fd >= 0)
            ::close(fd);
    }
}

// From here on the loop owns the listener: onStop or the destructor closes it.
bool ConnectionLoop::addListener(int fd, QString &error)
{
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (epollFd < 0 || stopFd < 0 || reopenFd < 0 ||
        epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
        error = QStringLiteral("epoll: %1").arg(systemError(errno));
        return false;
    }
    listeners.push_back(fd);
    return true;
}

// Only a write to the eventfd; its counter adds up writes not yet read, so two quick calls reach
// onStop as a count of 2.
void ConnectionLoop::stop()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(stopFd, &one, sizeof one);
}

// Several calls before the loop reads the eventfd lead to one reopen.
void ConnectionLoop::reopenLog()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(reopenFd, &one, sizeof one);
}

// Keeps going after a stop until every open connection has ended. Each pass waits until the
// nearest deadline, handles the events, ends the connections due, turns accepting back on once the
// pause is over, and flushes the log.
bool ConnectionLoop::run(QString &error)
{
    epoll_event events[EventBatch];
    while (stopRequests == 0 || open > 0) {
        const int count = epoll_wait(epollFd, events, EventBatch, nextTimeoutMs());
        // On EINTR count is -1, so no event is handled and the pass goes on with the timeouts.
        if (count < 0 && errno != EINTR) {
            error = QStringLiteral("epoll: %1").arg(systemError(errno));
            return false;
        }
        for (int i = 0; i < count; ++i)
            dispatch(events[i].data.fd);
        expire();
        if (!accepting && monotonicMillis() >= resumeAcceptAtMs)
            resumeAccepting();
        log.flush();
    }
    return true;
}

// Events are tolerated when they are stale (a descriptor closed and reused within one batch):
// every handler only tries non-blocking calls.
void ConnectionLoop::dispatch(int fd)
{
    if (fd == stopFd) {
        onStop();
    } else if (fd == reopenFd) {
        onReopen();
    } else if (isListener(fd)) {
        acceptFrom(fd);
    } else if (size_t(fd) < byFd.size() && byFd[size_t(fd)] && byFd[size_t(fd)]->fd == fd) {
        Connection *c = byFd[size_t(fd)].get();
        if (c->writing)
            sendRest(c);
        else
            receive(c);
    }
}

bool ConnectionLoop::isListener(int fd) const
{
    return std::find(listeners.cbegin(), listeners.cend(), fd) != listeners.cend();
}

// Takes at most AcceptBatch connections per wake-up; the listener is level-triggered, so any left
// in the backlog wake the next wait. At the connection limit, or when descriptors or memory run
// out, it evicts the oldest connection still waiting for its query, and pauses when there is none
// to evict.
void ConnectionLoop::acceptFrom(int listener)
{
    for (int i = 0; i < AcceptBatch && stopRequests == 0; ++i) {
        if (open >= limits.maxConnections && !evictOldest()) {
            pauseAccepting(QStringLiteral("%1 connections open, the limit").arg(open));
            return;
        }
        sockaddr_storage peer;
        socklen_t length = sizeof peer;
        const int fd = accept4(listener, reinterpret_cast<sockaddr *>(&peer), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            start(fd, peer);
            continue;
        }
        const int code = errno;
        if (code == EAGAIN || code == EWOULDBLOCK)
            return;
        // These errors concern only the one pending connection, so the next is tried.
        if (code == EINTR || code == ECONNABORTED || code == EPROTO)
            continue;
        if ((code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) &&
            evictOldest())
            continue;
        // Retrying at once would spin, because the listener stays readable, so listeners are
        // switched off for ResumeAcceptMs.
        pauseAccepting(
            QStringLiteral("accept: %1 with %2 connections open").arg(systemError(code)).arg(open));
        return;
    }
}

// byFd is indexed by descriptor and grows at least to double: size 8 with fd 20 becomes 21, size
// 30 with fd 30 becomes 60.
void ConnectionLoop::start(int fd, const sockaddr_storage &peer)
{
    if (size_t(fd) >= byFd.size())
        byFd.resize(std::max(size_t(fd) + 1, byFd.size() * 2));
    std::unique_ptr<Connection> &slot = byFd[size_t(fd)];
    if (!slot)
        slot = std::make_unique<Connection>();
    Connection *c = slot.get();
    c->fd = fd;
    c->writing = false;
    c->events = 0;
    c->peer = peer;
    SocketAddress::unmapIPv4(c->peer);
    c->balancer.ss_family = AF_UNSPEC;
    // Checked after unmapping, so a balancer reached over IPv4 on a dual-stack socket matches by
    // its IPv4 address.
    c->awaitingProxyHeader = trusted.contains(c->peer);
    c->startedMicros = monotonicMicros();
    c->deadlineMs = c->startedMicros / 1000 + limits.queryTimeoutMs;
    c->sent = 0;
    c->accounted = 0;
    c->tally = UpdateServer::Tally();
    enqueue(reading, c);
    ++open;
    if (metrics)
        metrics->connectionsOpen(open);
    // Under load the query is usually there already: no round through epoll for it.
    receive(c);
}

// Reads until the socket is drained, a short read, or take finishes with the connection. It then
// asks for EPOLLIN, which registers the descriptor on the first call.
void ConnectionLoop::receive(Connection *c)
{
    char chunk[ReadChunk];
    for (;;) {
        const ssize_t size = recv(c->fd, chunk, sizeof chunk, 0);
        if (size > 0) {
            if (take(c, chunk, size))
                return;
            if (size_t(size) < sizeof chunk)
                break;
        } else if (size == 0) {
            finish(c, ServerLog::Status::Closed, QStringLiteral("closed before a complete query"));
            return;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        } else if (errno != EINTR) {
            finish(c, ServerLog::Status::Error, systemError(errno));
            return;
        }
    }
    watch(c, EPOLLIN);
}

// True when the connection is done with reading (answered, refused or closed).
bool ConnectionLoop::take(Connection *c, const char *data, qsizetype size)
{
    if (c->input.isEmpty() && !c->awaitingProxyHeader) {
        const QByteArray piece = QByteArray::fromRawData(data, size);
        const qsizetype end = piece.indexOf(QueryEnd);
        if (end >= 0 && end + QueryEnd.size() <= limits.maxQueryBytes) {
            answer(c, QByteArray::fromRawData(data, end + QueryEnd.size()));
            return true;
        }
    }
    qsizetype before = c->input.size();
    if (!reserve(c, size)) {
        finish(c, ServerLog::Status::Dropped, QStringLiteral("the server's buffers are full"));
        return true;
    }
    c->input.append(data, size);
    if (c->awaitingProxyHeader) {
        if (!takeProxyHeader(c))
            return c->fd < 0;
        // Removing the header shifted the input, so the whole rest is searched.
        before = 0;
    }
    const qsizetype end =
        c->input.indexOf(QueryEnd, std::max<qsizetype>(0, before - QueryEnd.size() + 1));
    // A marker past the size limit fails here, and the check below then refuses the query.
    if (end >= 0 && end + QueryEnd.size() <= limits.maxQueryBytes) {
        answer(c, c->input.left(end + QueryEnd.size()));
        return true;
    }
    if (c->input.size() > limits.maxQueryBytes) {
        finish(c, ServerLog::Status::Refused,
               QStringLiteral("query larger than %1 bytes").arg(limits.maxQueryBytes));
        return true;
    }
    return false;
}

// True once the header is read and the client known; false while it is incomplete, and when it
// was refused (the connection then finished).
bool ConnectionLoop::takeProxyHeader(Connection *c)
{
    sockaddr_storage client{};
    client.ss_family = AF_UNSPEC;
    qsizetype length = 0;
    QString problem;
    // Parses a header at the start of input and reports its length in bytes; until it is complete,
    // its size is capped by maxQueryBytes.
    switch (ProxyHeader::read(c->input, client, length, problem)) {
    case ProxyHeader::Status::Incomplete:
        if (c->input.size() > limits.maxQueryBytes)
            finish(c, ServerLog::Status::Refused,
                   QStringLiteral("PROXY header larger than %1 bytes").arg(limits.maxQueryBytes));
        return false;
    case ProxyHeader::Status::Invalid:
        finish(c, ServerLog::Status::Refused, problem);
        return false;
    case ProxyHeader::Status::Read:
        break;
    }
    c->awaitingProxyHeader = false;
    // The balancer's own connections (health checks) name no client: they are the balancer's.
    if (client.ss_family != AF_UNSPEC) {
        // The balancer's address is kept so that finish logs which balancer the client came
        // through.
        c->balancer = c->peer;
        c->peer = client;
        SocketAddress::unmapIPv4(c->peer);
    }
    c->input.remove(0, length);
    return true;
}

// The answer is sent at once; most often it all fits and the connection finishes here. Otherwise
// the unsent rest is reserved and the connection moves to the writing queue with a fresh answer
// deadline, waiting for EPOLLOUT.
void ConnectionLoop::answer(Connection *c, const QByteArray &query)
{
    // Read as a query, a header would pass the balancer's address off as the client's.
    if (ProxyHeader::startsOne(query)) {
        finish(c, ServerLog::Status::Refused,
               c->balancer.ss_family == AF_UNSPEC && !trusted.contains(c->peer)
                   ? QStringLiteral("a PROXY header from an address that --proxy-from does "
                                    "not name")
                   : QStringLiteral("a second PROXY header"));
        return;
    }
    QByteArray document;
    QString problem;
    const bool answered = server.answer(query, Rollout::client(c->peer), document, problem,
                                        c->tally, metrics ? &outcomes : nullptr);
    // The query's input budget is released whether the query is answered or refused.
    buffered -= c->accounted;
    c->accounted = 0;
    c->input = QByteArray();
    if (!answered) {
        finish(c, ServerLog::Status::Refused, problem);
        return;
    }
    if (metrics)
        metrics->answered(outcomes);
    const ssize_t sent = send(c->fd, document.constData(), size_t(document.size()), MSG_NOSIGNAL);
    if (sent == document.size()) {
        finish(c, ServerLog::Status::Answered, QString(), document.size());
        return;
    }
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        finish(c, ServerLog::Status::Error, systemError(errno), document.size());
        return;
    }
    // A send that would block returns -1, which counts as 0 bytes sent.
    c->sent = std::max<qsizetype>(sent, 0);
    // For a 50,000-byte document with 20,000 sent, 30,000 are reserved, and sendRest gives them
    // back as they go out.
    if (!reserve(c, document.size() - c->sent)) {
        finish(c, ServerLog::Status::Dropped, QStringLiteral("the server's buffers are full"),
               document.size());
        return;
    }
    c->output = document;
    c->writing = true;
    dequeue(reading, c);
    enqueue(writing, c);
    c->deadlineMs = monotonicMillis() + limits.answerTimeoutMs;
    watch(c, EPOLLOUT);
}

// Each byte sent leaves the budget at once; a full socket waits for the next EPOLLOUT.
void ConnectionLoop::sendRest(Connection *c)
{
    for (;;) {
        const qsizetype left = c->output.size() - c->sent;
        const ssize_t sent =
            send(c->fd, c->output.constData() + c->sent, size_t(left), MSG_NOSIGNAL);
        if (sent > 0) {
            c->sent += sent;
            c->accounted -= sent;
            buffered -= sent;
            if (c->sent == c->output.size()) {
                finish(c, ServerLog::Status::Answered, QString(), c->output.size());
                return;
            }
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else if (sent < 0 && errno != EINTR) {
            finish(c, ServerLog::Status::Error, systemError(errno), c->output.size());
            return;
        }
    }
}

// Writes exactly one log record for the connection, then closes it; c must not be used by the
// caller afterwards. bytes is -1 when no answer was produced, and asked and offered are logged
// only when something was counted or an answer exists.
void ConnectionLoop::finish(Connection *c, ServerLog::Status status, const QString &reason,
                            qsizetype bytes)
{
    ServerLog::Record record;
    record.status = status;
    if (c->balancer.ss_family != AF_UNSPEC)
        record.via = &c->balancer;
    if (c->tally.asked > 0 || bytes >= 0) {
        record.asked = c->tally.asked;
        record.offered = c->tally.offered;
    }
    record.bytes = bytes;
    record.micros = monotonicMicros() - c->startedMicros;
    record.reason = reason;
    log.record(c->peer, record);
    if (metrics)
        metrics->finished(status, record.micros);
    close(c);
}

// The writing flag must match the queue c is in. The slot stays in byFd for reuse, and a freed
// place lets a paused loop accept again at once.
void ConnectionLoop::close(Connection *c)
{
    dequeue(c->writing ? writing : reading, c);
    ::close(c->fd);
    c->fd = -1;
    buffered -= c->accounted;
    c->accounted = 0;
    c->input = QByteArray();
    c->output = QByteArray();
    --open;
    if (metrics)
        metrics->connectionsOpen(open);
    if (!accepting)
        resumeAccepting();
}

// The reading queue is in order of start, so its head is the connection that has waited longest
// for its query; with evictAfterMs 1000, a head started 600 ms ago is kept and false is returned.
bool ConnectionLoop::evictOldest()
{
    Connection *oldest = reading.head;
    if (!oldest || monotonicMicros() - oldest->startedMicros < qint64(limits.evictAfterMs) * 1000)
        return false;
    finish(oldest, ServerLog::Status::Dropped,
           QStringLiteral("no query yet, making room for a new connection"));
    return true;
}

// Skips the epoll call when nothing changes. On failure the connection is finished, so callers
// call this last.
void ConnectionLoop::watch(Connection *c, uint32_t events)
{
    if (c->events == events)
        return;
    epoll_event event{};
    event.events = events;
    event.data.fd = c->fd;
    if (epoll_ctl(epollFd, c->events ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c->fd, &event) != 0) {
        finish(c, ServerLog::Status::Error, QStringLiteral("epoll: %1").arg(systemError(errno)));
        return;
    }
    c->events = events;
}

// All or nothing: with 10 bytes left in the budget, a 16,384-byte chunk is refused and nothing is
// counted.
bool ConnectionLoop::reserve(Connection *c, qsizetype bytes)
{
    if (buffered + bytes > limits.maxBufferedBytes)
        return false;
    buffered += bytes;
    c->accounted += bytes;
    return true;
}

// Modifying listeners to watch no events mutes them while keeping them in epoll. Every call pushes
// the resume time forward, even while already paused.
void ConnectionLoop::pauseAccepting(const QString &why)
{
    const qint64 now = monotonicMillis();
    resumeAcceptAtMs = now + ResumeAcceptMs;
    if (!accepting)
        return;
    for (int fd : listeners) {
        epoll_event event{};
        event.data.fd = fd;
        epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &event);
    }
    accepting = false;
    if (metrics)
        metrics->acceptPaused();
    // Pauses repeat every ResumeAcceptMs while the limit lasts: one note in a while says it.
    if (now - lastPauseNoteMs >= PauseNoteEveryMs) {
        ServerLog::note(QStringLiteral("not accepting for now: %1").arg(why));
        lastPauseNoteMs = now;
    }
}

// Never after a stop, because the listeners are then closed.
void ConnectionLoop::resumeAccepting()
{
    if (accepting || stopRequests > 0)
        return;
    for (int fd : listeners) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &event);
    }
    accepting = true;
}

// Queues are ordered by deadline, so each loop stops at the first head not yet due; finish unlinks
// the head and moves to the next.
void ConnectionLoop::expire()
{
    const qint64 now = monotonicMillis();
    while (reading.head && reading.head->deadlineMs <= now)
        finish(reading.head, ServerLog::Status::Timeout,
               QStringLiteral("no complete query within %1 ms").arg(limits.queryTimeoutMs));
    while (writing.head && writing.head->deadlineMs <= now)
        finish(writing.head, ServerLog::Status::Timeout,
               QStringLiteral("answer not read within %1 ms").arg(limits.answerTimeoutMs));
}

// Waits until the earliest deadline or the end of the pause, clamped at 0: at 5,000 ms with a head
// due at 5,300 it returns 300, and a deadline already past makes epoll return at once.
int ConnectionLoop::nextTimeoutMs() const
{
    qint64 next = monotonicMillis() + MaxWaitMs;
    for (const Connection *head : {reading.head, writing.head}) {
        if (head)
            next = std::min(next, head->deadlineMs);
    }
    if (!accepting)
        next = std::min(next, resumeAcceptAtMs);
    return int(std::max<qint64>(next - monotonicMillis(), 0));
}

// Reading the eventfd returns every stop written since the last read and resets the counter. The
// first stop closes the listeners and gives reading connections at most stopGraceMs; answers
// already being written keep their own deadline. A second stop ends every connection, which lets
// run return.
void ConnectionLoop::onStop()
{
    uint64_t requests = 0;
    if (read(stopFd, &requests, sizeof requests) != sizeof requests)
        return;
    const bool first = stopRequests == 0;
    stopRequests += requests;
    if (first) {
        for (int fd : listeners)
            ::close(fd);
        listeners.clear();
        ServerLog::note(QStringLiteral("stopping: %1 connections still open").arg(open));
        // The queue stays ordered by deadline: each one only moves closer to the same time.
        const qint64 last = monotonicMillis() + limits.stopGraceMs;
        for (Connection *c = reading.head; c; c = c->next)
            c->deadlineMs = std::min(c->deadlineMs, last);
    }
    if (stopRequests > 1) {
        while (reading.head)
            finish(reading.head, ServerLog::Status::Dropped, QStringLiteral("the server stops"));
        while (writing.head)
            finish(writing.head, ServerLog::Status::Dropped, QStringLiteral("the server stops"));
    }
}

// The read empties the counter, so the level-triggered event stops firing.
void ConnectionLoop::onReopen()
{
    uint64_t requests = 0;
    if (read(reopenFd, &requests, sizeof requests) == sizeof requests)
        log.reopen();
}
