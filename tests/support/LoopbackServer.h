#pragma once

#include <QHostAddress>
#include <QThread>

#include <atomic>
#include <functional>

class QTcpSocket;

// A TCP server on a loopback address that runs in a thread of its own, so that code under test
// may block the main thread while it talks to it. Connections are handed to the handler one
// after another; the handler may block on the socket.
class LoopbackServer : public QThread
{
    Q_OBJECT

public:
    using Handler = std::function<void(QTcpSocket &)>;

    explicit LoopbackServer(Handler handler, quint16 port = 0,
                            const QHostAddress &address = QHostAddress::LocalHost);
    ~LoopbackServer() override;

    // Starts listening; false when the port cannot be had.
    bool start();
    quint16 port() const { return boundPort; }
    int connections() const { return accepted.load(); }
    // A loopback port on which nothing listens.
    static quint16 closedPort();

protected:
    void run() override;

private:
    Handler handler;
    quint16 wantedPort;
    QHostAddress address;
    std::atomic<quint16> boundPort{0};
    std::atomic<bool> listening{false};
    std::atomic<bool> ready{false};
    std::atomic<int> accepted{0};
};
