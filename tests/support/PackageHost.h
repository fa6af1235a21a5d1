#pragma once

#include "LoopbackServer.h"

#include <QByteArray>
#include <QHostAddress>
#include <QMap>
#include <QStringList>

#include <memory>

// A package server that behaves as real ones do: every connection served at once, kept open
// between requests, files served by path with an ETag, HEAD, and Range with If-Range. A fault
// can be put on the n-th GET of a path: after some bytes of the body the connection is reset,
// or goes silent until the client leaves. It counts the connections it accepted and logs every
// request.
class PackageHost
{
public:
    struct Fault
    {
        // Reset: this connection; ResetAll: every connection open then, as when a server's
        // worker dies.
        enum Kind { Reset, ResetAll, Stall };
        Kind kind = Reset;
        qint64 after = 0; // bytes of the body sent first
    };

    explicit PackageHost(const QMap<QByteArray, QByteArray> &files,
                         const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    ~PackageHost();

    bool start() { return server->start(); }
    quint16 port() const { return server->port(); }
    // The get-th GET of path (counted from 1) meets the fault.
    void setFault(const QByteArray &path, int get, Fault fault);

    int connections() const { return server->connections(); }
    // Connections that are still open.
    int openConnections() const;
    // Every request in order of arrival: "<connection> <method> <path> <Range, or ->".
    QStringList log() const;
    // The requests of one method and path, as the log gives them.
    QStringList requestsFor(const QByteArray &method, const QByteArray &path) const;

private:
    struct State;
    std::shared_ptr<State> state;
    std::unique_ptr<LoopbackServer> server;
};
