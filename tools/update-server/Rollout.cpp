/*
 * Decides staged rollout membership. client() reduces an address to the bytes that are hashed, and
 * key() turns an entry's four fields into a hash key. includes() hashes the client with that key
 * into one of 10000 slots and compares the slot with the share that parseShare() reads.
 */
#include "Rollout.h"

#include <QtEndian>

#include <netinet/in.h>
#include <sodium.h>

#include <cstring>

namespace {

constexpr qsizetype MaxDecimals = 2;
static_assert(sizeof(Rollout::Key::bytes) == crypto_shorthash_KEYBYTES);

} // namespace

Rollout::Client Rollout::client(const sockaddr_storage &address)
{
    Client client;
    // Families other than IPv4 and IPv6 leave size 0, which includes() refuses below a full share.
    if (address.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(address);
        std::memcpy(client.bytes, &v4.sin_addr, 4);
        client.size = 4;
    } else if (address.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(address);
        std::memcpy(client.bytes, &v6.sin6_addr, 8);
        client.size = 8;
    }
    return client;
}

Rollout::Key Rollout::key(const QByteArray &project, const QByteArray &name, const QByteArray &type,
                          const QByteArray &version)
{
    // sodium_init() may run more than once; only a negative result is a failure.
    if (sodium_init() < 0)
        qFatal("libsodium cannot be initialised");
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, sizeof(Key::bytes));
    // Separated by NUL, which no XML text holds: ("ab", "c") and ("a", "bc") differ.
    for (const QByteArray *part : {&project, &name, &type, &version}) {
        crypto_generichash_update(&state,
                                  reinterpret_cast<const unsigned char *>(part->constData()),
                                  size_t(part->size()) + 1);
    }
    Key key;
    crypto_generichash_final(&state, key.bytes, sizeof key.bytes);
    return key;
}

bool Rollout::parseShare(QStringView text, int &share)
{
    const QStringView number = text.trimmed();
    const qsizetype point = number.indexOf(u'.');
    const QStringView whole = point < 0 ? number : number.left(point);
    const QStringView decimals = point < 0 ? QStringView() : number.mid(point + 1);
    const auto digits = [](QStringView part) {
        for (const QChar c : part) {
            if (c < u'0' || c > u'9')
                return false;
        }
        return true;
    };
    // At most three whole digits and one or two decimals are allowed, so "7." and "1000" fail.
    if (whole.isEmpty() || whole.size() > 3 || !digits(whole) || !digits(decimals) ||
        (point >= 0 && (decimals.isEmpty() || decimals.size() > MaxDecimals)))
        return false;
    // "2.5" gives 2 * 100 + 5 * 10 = 250, "0.25" gives 25 and "100" gives 10000; "100.5" gives
    // 10050 and is refused.
    int value = whole.toInt() * 100;
    if (!decimals.isEmpty())
        value += decimals.toInt() * (decimals.size() == 1 ? 10 : 1);
    if (value > Everyone)
        return false;
    share = value;
    return true;
}

bool Rollout::includes(const Client &client, const Key &key, int share)
{
    if (share >= Everyone)
        return true;
    if (share <= 0 || client.size == 0)
        return false;
    // SipHash keyed with the entry: the same client lands in unrelated places for different
    // releases, so that no client is always among the first.
    unsigned char hash[crypto_shorthash_BYTES];
    crypto_shorthash(hash, client.bytes, client.size, key.bytes);
    // The first eight hash bytes, read as a number modulo 10000, give the client's slot from 0 to
    // 9999; a share of 250 takes slots 0 to 249.
    return int(qFromLittleEndian<quint64>(hash) % Everyone) < share;
}
