#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// Where the server takes its listening sockets from: a host:port it binds itself, or the
// sockets systemd passes by socket activation (LISTEN_FDS), so that the server can run
// unprivileged while clients reach port 443.
class ListeningSockets
{
public:
    // A non-blocking listening socket, or -1 with the reason in error.
    static int open(const QString &hostPort, int backlog, QString &error);
    // The sockets passed to this process, made non-blocking; empty when none were. The
    // variables are removed so that no child takes them for its own.
    static QList<int> fromSystemd(QString &error);
    // The address a socket is bound to, as host:port.
    static QByteArray localAddress(int fd);
};
