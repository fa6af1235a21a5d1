/*
 * Parses one HTTP request head from a socket into method, path and headers. It also writes minimal
 * responses that always carry "Connection: close". Both writers wait up to five seconds for the
 * bytes to leave, so a handler can return at once and let the server disconnect.
 */
#include "HttpExchange.h"

#include <QTcpSocket>

bool HttpExchange::read(QTcpSocket &socket, int timeoutMs)
{
    QByteArray head;
    while (!head.contains("\r\n\r\n")) {
        // Waits only when no full line is buffered. readLine keeps line endings, so the blank line
        // after the headers appears as "\r\n\r\n" in head.
        if (!socket.canReadLine() && !socket.waitForReadyRead(timeoutMs))
            return false;
        head += socket.readLine();
    }
    const QList<QByteArray> lines = head.split('\n');
    // "GET /a.zip HTTP/1.1" gives method GET and path /a.zip; a request line of fewer than two
    // words fails.
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    if (requestLine.size() < 2)
        return false;
    method = requestLine.at(0);
    path = requestLine.at(1);
    for (int i = 1; i < lines.size(); ++i) {
        // colon > 0 skips lines without a colon or starting with one, such as the trailing empty
        // lines. A repeated header keeps its last value.
        const int colon = lines.at(i).indexOf(':');
        if (colon > 0)
            headers.insert(lines.at(i).left(colon).trimmed().toLower(),
                           lines.at(i).mid(colon + 1).trimmed());
    }
    return true;
}

static QByteArray reasonOf(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

void HttpExchange::respond(QTcpSocket &socket, int status, const QByteArray &body, bool withLength,
                           const QByteArray &extraHeaders)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonOf(status) + "\r\n";
    // Without the length, the end of the body is known only when the connection closes.
    if (withLength)
        head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    head += extraHeaders + "Connection: close\r\n\r\n";
    socket.write(head + body);
    socket.waitForBytesWritten(5000);
}

void HttpExchange::respondHead(QTcpSocket &socket, int status, qint64 length)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonOf(status) + "\r\n";
    head += "Content-Length: " + QByteArray::number(length) + "\r\nConnection: close\r\n\r\n";
    socket.write(head);
    socket.waitForBytesWritten(5000);
}
