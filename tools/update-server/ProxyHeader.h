#pragma once

#include <QByteArray>
#include <QString>

#include <sys/socket.h>

// The PROXY protocol header, version 1 (text) or 2 (binary), that a load balancer such as
// nginx (proxy_protocol on) or HAProxy (send-proxy, send-proxy-v2) sends before the bytes of the
// client it relays, naming that client's address.
class ProxyHeader
{
public:
    enum class Status { Incomplete, Invalid, Read };

    // Reads the header at the start of data. Read: length is the header's size and source the
    // client's address, or left as it is for a connection the balancer makes on its own (a
    // health check: LOCAL, UNKNOWN, or another address family than IPv4 and IPv6). Invalid:
    // the reason is in problem.
    static Status read(const QByteArray &data, sockaddr_storage &source, qsizetype &length,
                       QString &problem);
    // True when data begins as a header of either version does.
    static bool startsOne(const QByteArray &data);

private:
    static Status readText(const QByteArray &data, sockaddr_storage &source, qsizetype &length,
                           QString &problem);
    static Status readBinary(const QByteArray &data, sockaddr_storage &source, qsizetype &length,
                             QString &problem);
};
