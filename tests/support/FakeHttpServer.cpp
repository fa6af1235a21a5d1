/*
 * Puts HTTP request parsing on top of a LoopbackServer. For each connection the request head is
 * read into an HttpExchange. The exchange is appended to a list shared with the server thread and
 * then passed to the handler. The static factories build handlers for plain file serving and for a
 * stalled transfer.
 */
#include "FakeHttpServer.h"

#include <QTcpSocket>

FakeHttpServer::FakeHttpServer(Handler handler, const QHostAddress &address, quint16 port)
    : received(std::make_shared<SharedList<HttpExchange>>())
{
    // The lambda holds its own shared pointer to the list, so the list lives as long as the server
    // thread needs it.
    auto requests = received;
    server = std::make_shared<LoopbackServer>(
        [handler, requests](QTcpSocket &socket) {
            HttpExchange exchange;
            // A connection that closes, or sends no full head in time, is neither recorded nor
            // handled.
            if (!exchange.read(socket))
                return;
            requests->append(exchange);
            handler(socket, exchange);
        },
        port, address);
}

FakeHttpServer::Handler FakeHttpServer::serving(const QMap<QByteArray, QByteArray> &files)
{
    return [files](QTcpSocket &socket, const HttpExchange &request) {
        if (!files.contains(request.path)) {
            HttpExchange::respond(socket, 404, "<html>no such file</html>");
            return;
        }
        const QByteArray body = files.value(request.path);
        if (request.method == "HEAD")
            HttpExchange::respondHead(socket, 200, body.size());
        else
            HttpExchange::respond(socket, 200, body);
    };
}

FakeHttpServer::Handler FakeHttpServer::stalling(std::atomic<bool> &peerClosed)
{
    return [&peerClosed](QTcpSocket &socket, const HttpExchange &request) {
        // The head announces 100000 bytes, but only 1000 are ever sent.
        HttpExchange::respondHead(socket, 200, 100000);
        if (request.method == "HEAD")
            return;
        socket.write(QByteArray(1000, 'x'));
        socket.waitForBytesWritten(1000);
        // Polls for up to 100 × 100 ms and stops early once the client disconnects.
        for (int i = 0; i < 100 && socket.state() == QAbstractSocket::ConnectedState; ++i)
            socket.waitForReadyRead(100);
        peerClosed = socket.state() != QAbstractSocket::ConnectedState;
    };
}

QList<HttpExchange> FakeHttpServer::requests() const
{
    return received->all();
}
