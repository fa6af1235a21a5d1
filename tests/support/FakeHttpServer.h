#pragma once

#include "HttpExchange.h"
#include "LoopbackServer.h"
#include "SharedList.h"

#include <QList>

#include <atomic>
#include <functional>
#include <memory>

class QTcpSocket;

// A small HTTP server for failure cases that a real web server will not produce on demand:
// each request is passed to the handler, which answers (or misbehaves) on the socket.
class FakeHttpServer
{
public:
    using Handler = std::function<void(QTcpSocket &, const HttpExchange &)>;

    explicit FakeHttpServer(Handler handler, const QHostAddress &address = QHostAddress::LocalHost,
                            quint16 port = 80);

    // One on a port the system picks (see port()), for code that can be pointed at any port.
    static FakeHttpServer anyPort(Handler handler)
    {
        return FakeHttpServer(std::move(handler), QHostAddress::LocalHost, 0);
    }

    // Serves fixed bodies by path; HEAD gets the head alone, unknown paths get 404.
    static Handler serving(const QMap<QByteArray, QByteArray> &files);

    // Announces a long body on HEAD and GET, sends 1000 bytes of it and waits up to 10 s for
    // the client to go away; peerClosed then tells whether it did.
    static Handler stalling(std::atomic<bool> &peerClosed);

    bool start() { return server->start(); }
    quint16 port() const { return server->port(); }
    QList<HttpExchange> requests() const;
    int connections() const { return server->connections(); }

private:
    std::shared_ptr<SharedList<HttpExchange>> received;
    std::shared_ptr<LoopbackServer> server;
};
