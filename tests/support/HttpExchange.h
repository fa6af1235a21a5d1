#pragma once

#include <QByteArray>
#include <QMap>

class QTcpSocket;

// One HTTP/1.1 request read from a socket by a test server, and helpers to answer it.
struct HttpExchange
{
    QByteArray method;
    QByteArray path;
    QMap<QByteArray, QByteArray> headers; // lower-case names

    // Reads one request head; false when the peer closed or nothing came in time.
    bool read(QTcpSocket &socket, int timeoutMs = 5000);

    static void respond(QTcpSocket &socket, int status, const QByteArray &body,
                        bool withLength = true, const QByteArray &extraHeaders = {});
    // Sends the head with a Content-Length of length, then only the first part of the body.
    static void respondHead(QTcpSocket &socket, int status, qint64 length);
};
