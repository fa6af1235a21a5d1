/*
 * Converts between host:port text and sockaddr_storage for IPv4 and IPv6, and inspects such
 * addresses. parse() splits the text at the last colon so that an IPv6 host keeps its inner
 * colons. It strips the brackets, lets QHostAddress read the host, and fills a zeroed sockaddr_in
 * or sockaddr_in6 in network byte order, with the length to pass to bind or connect. The other
 * functions read the family field first; for any family other than AF_INET and AF_INET6 they give
 * port 0, the text "?:0" or not loopback.
 */
#include "SocketAddress.h"

#include <QHostAddress>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

bool SocketAddress::parse(const QString &text, sockaddr_storage &address, socklen_t &length)
{
    // The last colon, so "[::1]:443" splits into "[::1]" and "443"; with no colon at all, colon is
    // -1 and the check below refuses the text.
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    bool portOk = false;
    const uint port = text.mid(colon + 1).toUInt(&portOk);
    QString host = text.left(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    const QHostAddress parsed(host);
    // colon <= 0 also refuses ":443", whose host is empty; the bound on port keeps the quint16
    // casts below from wrapping.
    if (colon <= 0 || !portOk || port > 65535 || parsed.isNull())
        return false;
    // Zeroed first so that the bytes the chosen family leaves unset, such as sin_zero or
    // sin6_scope_id, hold zero.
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

QByteArray SocketAddress::text(const sockaddr_storage &peer)
{
    char address[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (peer.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(peer);
        inet_ntop(AF_INET, &v4.sin_addr, address, sizeof address);
        port = ntohs(v4.sin_port);
    } else if (peer.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(peer);
        inet_ntop(AF_INET6, &v6.sin6_addr, address, sizeof address);
        port = ntohs(v6.sin6_port);
        return '[' + QByteArray(address) + "]:" + QByteArray::number(port);
    }
    return QByteArray(address) + ':' + QByteArray::number(port);
}

bool SocketAddress::isLoopback(const sockaddr_storage &address)
{
    if (address.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(address);
        return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    }
    if (address.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(address);
        return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
    }
    return false;
}

void SocketAddress::unmapIPv4(sockaddr_storage &address)
{
    if (address.ss_family != AF_INET6)
        return;
    // A copy, not a reference: the memset below clears the very storage the port and address are
    // then copied from.
    const auto v6 = reinterpret_cast<const sockaddr_in6 &>(address);
    if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr))
        return;
    std::memset(&address, 0, sizeof address);
    auto &v4 = reinterpret_cast<sockaddr_in &>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = v6.sin6_port;
    // The last 4 of the 16 bytes hold the IPv4 address, already in network order as sin_addr wants
    // it.
    std::memcpy(&v4.sin_addr, v6.sin6_addr.s6_addr + 12, 4);
}
