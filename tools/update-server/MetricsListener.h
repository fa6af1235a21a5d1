#pragma once

#include <QByteArray>
#include <QString>

#include <thread>

class ServerMetrics;

// Serves the metrics over HTTP at /metrics, for Prometheus, on an address of its own and from a
// thread of its own, so that scrapes never stand in the queries' way: one request per
// connection, answered and closed, each connection bounded in size and time.
class MetricsListener
{
public:
    explicit MetricsListener(const ServerMetrics &metrics);
    ~MetricsListener();
    MetricsListener(const MetricsListener &) = delete;
    MetricsListener &operator=(const MetricsListener &) = delete;

    // Listens on host:port and serves until destroyed.
    bool start(const QString &hostPort, QString &error);
    // The address listened on, as host:port.
    QByteArray address() const;

private:
    void serve();
    void handle(int fd);
    QByteArray respond(const QByteArray &request) const;

    const ServerMetrics &metrics;
    int listenFd = -1;
    int stopFd = -1;
    std::thread thread;
};
