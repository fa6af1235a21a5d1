/*
 * Keeps the networks given with --proxy-from as address and prefix pairs, and tests a peer against
 * each of them with QHostAddress::isInSubnet.
 */
#include "TrustedBalancers.h"

namespace {

// Bits of ::ffff:0:0/96 that come before the embedded IPv4 address.
constexpr int MappedPrefix = 96;

} // namespace

bool TrustedBalancers::add(const QString &network, QString &error)
{
    QString text = network.trimmed();
    if (!text.contains(QLatin1Char('/'))) {
        const QHostAddress single(text);
        text += single.protocol() == QAbstractSocket::IPv4Protocol ? QLatin1String("/32")
                                                                   : QLatin1String("/128");
    }
    QPair<QHostAddress, int> parsed = QHostAddress::parseSubnet(text);
    if (text.startsWith(QLatin1Char('/')) || parsed.first.isNull() || parsed.second < 0) {
        error = QStringLiteral("--proxy-from wants ADDRESS/PREFIX, such as 10.0.0.10/32 or "
                               "2001:db8::/64, not %1")
                    .arg(network);
        return false;
    }
    // Peers are compared as IPv4 once unmapped, so an IPv4-mapped network is one too.
    bool mapped = false;
    const quint32 v4 = parsed.first.toIPv4Address(&mapped);
    if (mapped && parsed.first.protocol() == QAbstractSocket::IPv6Protocol &&
        parsed.second >= MappedPrefix)
        parsed = {QHostAddress(v4), parsed.second - MappedPrefix};
    networks.append(parsed);
    return true;
}

bool TrustedBalancers::contains(const sockaddr_storage &address) const
{
    if (networks.isEmpty())
        return false;
    const QHostAddress host(reinterpret_cast<const sockaddr *>(&address));
    for (const auto &network : networks) {
        if (host.isInSubnet(network))
            return true;
    }
    return false;
}
