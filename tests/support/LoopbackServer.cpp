#include "LoopbackServer.h"

#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>

LoopbackServer::LoopbackServer(Handler handler, quint16 port, const QHostAddress &address)
    : handler(std::move(handler)), wantedPort(port), address(address)
{
}

LoopbackServer::~LoopbackServer()
{
    requestInterruption();
    wait();
}

bool LoopbackServer::start()
{
    QThread::start();
    while (!ready.load())
        QThread::yieldCurrentThread();
    return listening.load();
}

void LoopbackServer::run()
{
    QTcpServer server;
    listening = server.listen(address, wantedPort);
    boundPort = server.serverPort();
    ready = true;
    if (!listening)
        return;
    while (!isInterruptionRequested()) {
        if (!server.waitForNewConnection(20))
            continue;
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            ++accepted;
            handler(*socket);
            if (socket->state() == QAbstractSocket::ConnectedState) {
                socket->disconnectFromHost();
                if (socket->state() != QAbstractSocket::UnconnectedState)
                    socket->waitForDisconnected(1000);
            }
            delete socket;
        }
    }
}

quint16 LoopbackServer::closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}
