#pragma once

#include <QByteArray>
#include <QString>

#include <sys/socket.h>

// An IPv4 or IPv6 socket address written as host:port ("127.0.0.1:443", "[::1]:443"), as the
// server's --listen and the load driver's --connect take it.
class SocketAddress
{
public:
    static bool parse(const QString &text, sockaddr_storage &address, socklen_t &length);
    static quint16 port(const sockaddr_storage &address);
    // host:port, the host of an IPv6 address in brackets, as the access log names a peer.
    static QByteArray text(const sockaddr_storage &address);
    // True for 127.0.0.0/8 and ::1: the load driver never loads another machine.
    static bool isLoopback(const sockaddr_storage &address);
    // An IPv4 client of a dual-stack socket arrives as an IPv4-mapped IPv6 address
    // (::ffff:192.0.2.7); this makes it the IPv4 address it is, port kept.
    static void unmapIPv4(sockaddr_storage &address);
};
