#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

#include <sys/socket.h>

// Drives an update server from many concurrent clients over loopback, each sending one query
// document per connection and reading the answer until the server closes. Also holds idle
// connections open, as a slow or hostile client would, reopening those the server drops.
// Everything is bounded: the number of queries and the time.
class LoadDriver
{
public:
    struct Plan
    {
        sockaddr_storage address{};
        socklen_t addressLength = 0;
        QList<QByteArray> queries; // sent in turn
        QByteArray expected;       // every answer must be this, when not empty
        int clients = 200;         // queries in flight at once
        qint64 requests = 100000;  // queries at most
        double seconds = 10;       // time at most
        int idle = 0;              // connections held open without a complete query
    };

    struct Result
    {
        qint64 answered = 0;
        qint64 failed = 0;
        qint64 idleReopened = 0;
        int idleOpen = 0; // idle connections open at the end
        double seconds = 0;
        std::vector<uint32_t> latencyMicros; // one per answered query
        QStringList failures;                // the first few, with their reasons
    };

    explicit LoadDriver(const Plan &plan);
    ~LoadDriver();
    LoadDriver(const LoadDriver &) = delete;
    LoadDriver &operator=(const LoadDriver &) = delete;

    bool run(Result &result, QString &error);

private:
    struct Client;

    bool openIdle(Client &client);
    void serveIdle(Client &client, uint32_t events);
    int idleSending() const;
    void startQuery(Client &client);
    void sendQuery(Client &client);
    void receive(Client &client);
    void complete(Client &client);
    void fail(Client &client, const QString &why);
    void closeClient(Client &client);
    bool connectClient(Client &client);
    bool mayStart() const;

    Plan plan;
    int epollFd = -1;
    std::vector<Client> clients;
    std::vector<int> componentsPerQuery;
    QList<QByteArray> firstAnswers;
    qint64 started = 0;
    qint64 nextQuery = 0;
    qint64 deadlineMicros = 0;
    int busy = 0;
    qint64 idleReopened = 0;
    Result *result = nullptr;
};
