/*
 * Runs a TCP listener on a thread of its own. start() blocks until run() has tried to listen and
 * published the bound port. run() then polls for connections every 20 ms until interruption and
 * serves each one inline or on a new thread. The destructor interrupts and joins the thread.
 * Sockets are made from raw descriptors inside the serving thread, so each QTcpSocket lives on the
 * thread that uses it.
 */
#include "LoopbackServer.h"

#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

// Hands over the descriptors of new connections, so that each can get a socket in the thread
// that serves it.
class DescriptorServer : public QTcpServer
{
public:
    QList<qintptr> pending;

protected:
    // Called from waitForNewConnection on the listener thread itself, the only thread that touches
    // pending.
    void incomingConnection(qintptr descriptor) override { pending.append(descriptor); }
};

} // namespace

LoopbackServer::LoopbackServer(Handler handler, quint16 port, const QHostAddress &address,
                               Mode mode)
    : handler(std::move(handler)), mode(mode), wantedPort(port), address(address)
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
    // Spins until run() sets ready, which run() stores after listening and boundPort.
    while (!ready.load())
        QThread::yieldCurrentThread();
    return listening.load();
}

void LoopbackServer::run()
{
    DescriptorServer server;
    // With port 0 the system picks the port, and boundPort then holds the real one.
    listening = server.listen(address, wantedPort);
    boundPort = server.serverPort();
    ready = true;
    if (!listening)
        return;
    QList<QThread *> threads;
    while (!isInterruptionRequested()) {
        // The short timeout keeps the loop checking for interruption.
        server.waitForNewConnection(20);
        while (!server.pending.isEmpty()) {
            const qintptr descriptor = server.pending.takeFirst();
            ++accepted;
            const auto serveOne = [this, descriptor] {
                QTcpSocket socket;
                socket.setSocketDescriptor(descriptor);
                serve(socket);
            };
            if (mode == Mode::OneAtATime) {
                // The next connection waits until this handler returns.
                serveOne();
                continue;
            }
            threads.append(QThread::create(serveOne));
            threads.last()->start();
        }
    }
    // Connection threads are joined only after interruption, so the destructor returns only once
    // every handler has ended.
    for (QThread *thread : std::as_const(threads)) {
        thread->wait();
        delete thread;
    }
}

void LoopbackServer::serve(QTcpSocket &socket)
{
    handler(socket);
    // If the handler left the connection open, it is closed here, waiting up to a second.
    if (socket.state() == QAbstractSocket::ConnectedState) {
        socket.disconnectFromHost();
        if (socket.state() != QAbstractSocket::UnconnectedState)
            socket.waitForDisconnected(1000);
    }
}

quint16 LoopbackServer::closedPort()
{
    QTcpServer server;
    // The listener closes when this function returns, leaving a port that was just free and now
    // has no listener.
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}
