#pragma once

#include <QByteArray>
#include <QStringView>

#include <sys/socket.h>

// Staged releases: a catalogue entry offered to a share of the clients only. Whether a client is
// in an entry's share follows from a hash of the client's address and the entry's component and
// version, the same on every server: one client gets the same answer at every query for as long
// as the share stays, and raising the share only adds clients.
class Rollout
{
public:
    // Shares are counted in hundredths of a percent.
    static constexpr int Everyone = 10000;

    // What the hash knows of a client: its IPv4 address, or the first 64 bits (the network) of
    // its IPv6 address, which stay while a host changes its temporary addresses.
    struct Client
    {
        unsigned char bytes[8] = {};
        unsigned char size = 0;
    };
    static Client client(const sockaddr_storage &address);

    struct Key
    {
        unsigned char bytes[16] = {};
    };
    // An entry's part of the hash.
    static Key key(const QByteArray &project, const QByteArray &name, const QByteArray &type,
                   const QByteArray &version);

    // A percentage from 0 to 100 with at most two decimals ("25", "2.5", "0.25"), white space
    // around it allowed; false for anything else.
    static bool parseShare(QStringView text, int &share);

    static bool includes(const Client &client, const Key &key, int share);
};
