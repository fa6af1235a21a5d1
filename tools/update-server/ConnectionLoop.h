#pragma once

#include "ServerLog.h"
#include "TrustedBalancers.h"
#include "UpdateServer.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <vector>

#include <sys/socket.h>

class ServerMetrics;

// Serves the update query protocol on listening sockets, with epoll, in the thread that calls
// run(): one query per connection, answered as soon as it is complete, then the connection is
// closed. A connection costs bounded memory and time whatever its client does: a query larger
// than a limit is refused, a query not complete in time or an answer not read in time ends its
// connection, and the bytes buffered for all connections together stay within a budget. At the
// connection limit or the descriptor limit the loop stops accepting (it never spins) and lets
// the oldest connection still waiting for its query make room for a new one, so that clients
// that send their query are served while idle ones wait.
//
// The client is the connection's peer, an IPv4 client of a dual-stack socket named by its IPv4
// address; behind a load balancer that the operator trusts, the client that the balancer's PROXY
// protocol header names. A PROXY header from anyone else is refused.
class ConnectionLoop
{
public:
    struct Limits
    {
        int maxConnections = 10000;
        qsizetype maxQueryBytes = UpdateServer::MaxQueryBytes;
        qsizetype maxBufferedBytes = 64 * 1024 * 1024;
        int queryTimeoutMs = 10000;
        int answerTimeoutMs = 10000;
        // How long a connection may wait for its query before a new one may take its place.
        int evictAfterMs = 1000;
        // After stop(), how long a connection may still take to complete its query.
        int stopGraceMs = 2000;
    };

    ConnectionLoop(const UpdateServer &server, const Limits &limits, ServerLog &log);
    ~ConnectionLoop();
    ConnectionLoop(const ConnectionLoop &) = delete;
    ConnectionLoop &operator=(const ConnectionLoop &) = delete;

    // Takes over a non-blocking listening socket.
    bool addListener(int fd, QString &error);
    // Connections from these addresses begin with a PROXY protocol header naming the client.
    void trustBalancers(const TrustedBalancers &balancers) { trusted = balancers; }
    // Counts into metrics from now on.
    void count(ServerMetrics *into) { metrics = into; }
    // Serves until stop(), then until every open connection is done; false on a failure of
    // epoll itself.
    bool run(QString &error);
    // Async-signal-safe, callable from any thread. The first call stops accepting and lets the
    // queries in flight finish; a second one closes every connection at once.
    void stop();
    // Async-signal-safe, callable from any thread: the access log is opened again (after a
    // rotation) between two events, no connection disturbed.
    void reopenLog();

private:
    struct Connection;
    struct Queue
    {
        Connection *head = nullptr;
        Connection *tail = nullptr;
    };

    void dispatch(int fd);
    void acceptFrom(int listener);
    void start(int fd, const sockaddr_storage &peer);
    void receive(Connection *c);
    bool take(Connection *c, const char *data, qsizetype size);
    bool takeProxyHeader(Connection *c);
    void answer(Connection *c, const QByteArray &query);
    void sendRest(Connection *c);
    void finish(Connection *c, ServerLog::Status status, const QString &reason = QString(),
                qsizetype bytes = -1);
    void close(Connection *c);
    bool evictOldest();
    void watch(Connection *c, uint32_t events);
    bool reserve(Connection *c, qsizetype bytes);
    void pauseAccepting(const QString &why);
    void resumeAccepting();
    void expire();
    void onStop();
    void onReopen();
    int nextTimeoutMs() const;
    bool isListener(int fd) const;

    const UpdateServer &server;
    const Limits limits;
    ServerLog &log;
    TrustedBalancers trusted;
    ServerMetrics *metrics = nullptr;
    UpdateServer::Outcomes outcomes; // of the query answered last, for the metrics
    int epollFd = -1;
    int stopFd = -1;
    int reopenFd = -1;
    std::vector<int> listeners;
    std::vector<std::unique_ptr<Connection>> byFd;
    Queue reading;
    Queue writing;
    int open = 0;
    qsizetype buffered = 0;
    bool accepting = true;
    qint64 resumeAcceptAtMs = 0;
    qint64 lastPauseNoteMs = -(1LL << 40);
    quint64 stopRequests = 0;
};
