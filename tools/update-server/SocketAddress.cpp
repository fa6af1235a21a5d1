#include "SocketAddress.h"

#include <QHostAddress>

#include <netinet/in.h>

#include <cstring>

bool SocketAddress::parse(const QString &text, sockaddr_storage &address, socklen_t &length)
{
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    bool portOk = false;
    const uint port = text.mid(colon + 1).toUInt(&portOk);
    QString host = text.left(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    const QHostAddress parsed(host);
    if (colon <= 0 || !portOk || port > 65535 || parsed.isNull())
        return false;
    std::memset(&address, 0, sizeof address);
    if (parsed.protocol() == QAbstractSocket::IPv4Protocol) {
        auto &v4 = reinterpret_cast<sockaddr_in &>(address);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(quint16(port));
        v4.sin_addr.s_addr = htonl(parsed.toIPv4Address());
        length = sizeof v4;
    } else {
        auto &v6 = reinterpret_cast<sockaddr_in6 &>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(quint16(port));
        const Q_IPV6ADDR bytes = parsed.toIPv6Address();
        std::memcpy(&v6.sin6_addr, &bytes, sizeof bytes);
        length = sizeof v6;
    }
    return true;
}

quint16 SocketAddress::port(const sockaddr_storage &address)
{
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
    return 0;
}
