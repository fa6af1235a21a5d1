#pragma once

#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>

#include <sys/socket.h>

// The load balancers whose PROXY protocol headers the server believes (--proxy-from): networks
// given as ADDRESS/PREFIX, or single addresses.
class TrustedBalancers
{
public:
    // Adds one network; false, with the reason in error, when the text is not one.
    bool add(const QString &network, QString &error);
    bool isEmpty() const { return networks.isEmpty(); }
    // For an IPv4 or IPv6 address (IPv4-mapped ones already made IPv4).
    bool contains(const sockaddr_storage &address) const;

private:
    QList<QPair<QHostAddress, int>> networks;
};
