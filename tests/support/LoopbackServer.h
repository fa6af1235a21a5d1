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
    // One connection after another, or each on a thread of its own as they come (the handler
    // must then be safe to run on several threads at once, and end when the client goes).
    enum class Mode { OneAtATime, AllAtOnce };

    explicit LoopbackServer(Handler handler, quint16 port = 0,
                            const QHostAddress &address = QHostAddress::LocalHost,
                            Mode mode = Mode::OneAtATime);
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
    void serve(QTcpSocket &socket);

    Handler handler;
    Mode mode;
    quint16 wantedPort;
    QHostAddress address;
    std::atomic<quint16> boundPort{0};
    std::atomic<bool> listening{false};
    std::atomic<bool> ready{false};
    std::atomic<int> accepted{0};
};
