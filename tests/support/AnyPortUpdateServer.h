#pragma once

#include "FakeUpdateServer.h"
#include "LoopbackServer.h"
#include "SharedList.h"

#include <QTcpSocket>

#include <memory>

// A stand-in for the update server on a loopback port that the system picks, for tests that
// point the update check at it: reads one query document per connection (up to its closing
// markers) and answers through the callback, as FakeUpdateServer does on its fixed port.
class AnyPortUpdateServer
{
public:
    explicit AnyPortUpdateServer(FakeUpdateServer::Answer answer)
        : received(std::make_shared<SharedList<QByteArray>>())
    {
        auto queries = received;
        server = std::make_unique<LoopbackServer>([answer, queries](QTcpSocket &socket) {
            QByteArray query;
            while (!query.endsWith("</update></s>") && socket.waitForReadyRead(1000))
                query += socket.readAll();
            queries->append(query);
            answer(socket, query);
        });
    }

    // Answers every query with the same document.
    static AnyPortUpdateServer answering(const QByteArray &document)
    {
        return AnyPortUpdateServer([document](QTcpSocket &socket, const QByteArray &) {
            socket.write(document);
            socket.waitForBytesWritten(5000);
        });
    }

    bool start() { return server->start(); }
    quint16 port() const { return server->port(); }
    QList<QByteArray> queries() const { return received->all(); }

private:
    std::shared_ptr<SharedList<QByteArray>> received;
    std::unique_ptr<LoopbackServer> server;
};
