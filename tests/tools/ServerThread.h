#pragma once

#include "ConnectionLoop.h"
#include "ServerLog.h"
#include "TrustedBalancers.h"

#include <QByteArray>
#include <QTemporaryFile>

#include <atomic>
#include <thread>

class ServerMetrics;
class UpdateServer;

// A connection loop serving on a loopback port of its own in a thread of its own, with its
// access log in a temporary file.
class ServerThread
{
public:
    struct Setup
    {
        ConnectionLoop::Limits limits;
        TrustedBalancers balancers;
        ServerMetrics *metrics = nullptr;
        QString listen = QStringLiteral("127.0.0.1:0");
    };

    explicit ServerThread(const UpdateServer &server,
                          const ConnectionLoop::Limits &limits = ConnectionLoop::Limits());
    ServerThread(const UpdateServer &server, const Setup &setup);
    ~ServerThread();

    quint16 port() const { return listeningPort; }
    QByteArray accessLog() const;
    // The first call lets the queries in flight finish, a second one ends every connection.
    void stop() { loop.stop(); }
    bool finished() const { return done.load(); }

private:
    static int openLog(QTemporaryFile &file);

    QTemporaryFile logFile;
    ServerLog log;
    ConnectionLoop loop;
    quint16 listeningPort = 0;
    std::atomic<bool> done{false};
    std::thread thread;
};
