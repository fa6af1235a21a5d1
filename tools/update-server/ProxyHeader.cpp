/*
 * Parses a PROXY protocol header from the first bytes of a connection. read() chooses the text or
 * binary parser by the full signature, answers Incomplete while the data is still a prefix of
 * either signature, and answers Invalid otherwise. On Read, length is how many bytes the caller
 * must drop before the client's own data begins.
 */
#include "ProxyHeader.h"

#include <QList>
#include <QtEndian>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace {

const QByteArray TextSignature = "PROXY ";
const QByteArray BinarySignature = QByteArray("\r\n\r\n\0\r\nQUIT\n", 12);
// Version 1's longest line, its CRLF included.
constexpr qsizetype MaxTextLength = 107;
constexpr qsizetype BinaryFixedLength = 16;

constexpr unsigned char BinaryVersion = 0x20;
constexpr unsigned char CommandLocal = 0x00;
constexpr unsigned char CommandProxy = 0x01;
constexpr unsigned char FamilyInet = 0x10;
constexpr unsigned char FamilyInet6 = 0x20;
constexpr unsigned char TransportStream = 0x01;

// Compares only the bytes both hold, so "PRO" counts as a start of the text signature, as does any
// data that begins with all of it; empty data never does.
bool startsWithPrefixOf(const QByteArray &data, const QByteArray &signature)
{
    const qsizetype size = qMin(data.size(), signature.size());
    return size > 0 && std::memcmp(data.constData(), signature.constData(), size_t(size)) == 0;
}

// A port in decimal without sign or leading zeros, as version 1 writes it.
bool readPort(const QByteArray &text, quint16 &port)
{
    bool ok = false;
    const uint value = text.toUInt(&ok);
    // Rejects a sign, leading zeros such as "080" and anything above 65535; a lone "0" passes.
    if (!ok || value > 65535 || text.startsWith('+') || (text.size() > 1 && text.startsWith('0')))
        return false;
    port = quint16(value);
    return true;
}

bool readAddress(const QByteArray &family, const QByteArray &host, const QByteArray &port,
                 sockaddr_storage &address)
{
    sockaddr_storage parsed{};
    quint16 number = 0;
    if (!readPort(port, number))
        return false;
    if (family == "TCP4") {
        auto &v4 = reinterpret_cast<sockaddr_in &>(parsed);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(number);
        if (inet_pton(AF_INET, host.constData(), &v4.sin_addr) != 1)
            return false;
    } else {
        auto &v6 = reinterpret_cast<sockaddr_in6 &>(parsed);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(number);
        if (inet_pton(AF_INET6, host.constData(), &v6.sin6_addr) != 1)
            return false;
    }
    // Copied out only when port and host are both valid, so a failure leaves address as it was.
    address = parsed;
    return true;
}

} // namespace

bool ProxyHeader::startsOne(const QByteArray &data)
{
    return startsWithPrefixOf(data, TextSignature) || startsWithPrefixOf(data, BinarySignature);
}

ProxyHeader::Status ProxyHeader::read(const QByteArray &data, sockaddr_storage &source,
                                      qsizetype &length, QString &problem)
{
    if (data.startsWith(TextSignature))
        return readText(data, source, length, problem);
    if (data.startsWith(BinarySignature))
        return readBinary(data, source, length, problem);
    if (data.isEmpty() || startsOne(data))
        return Status::Incomplete;
    problem = QStringLiteral("no PROXY protocol header from a balancer that --proxy-from names");
    return Status::Invalid;
}

ProxyHeader::Status ProxyHeader::readText(const QByteArray &data, sockaddr_storage &source,
                                          qsizetype &length, QString &problem)
{
    const qsizetype end = data.indexOf("\r\n");
    // Without a CRLF, more data can help only while fewer than 107 bytes have arrived; a CRLF
    // found later than that ends a line over the limit.
    if (end < 0 || end + 2 > MaxTextLength) {
        if (data.size() < MaxTextLength)
            return Status::Incomplete;
        problem = QStringLiteral("PROXY header longer than %1 bytes").arg(MaxTextLength);
        return Status::Invalid;
    }
    // A TCP4 or TCP6 line has six fields: PROXY, family, source and destination address, source
    // and destination port; only the source, fields 2 and 4, is read.
    const QList<QByteArray> fields = data.left(end).split(' ');
    length = end + 2;
    if (fields.size() >= 2 && fields.at(1) == "UNKNOWN")
        return Status::Read;
    if (fields.size() != 6 || (fields.at(1) != "TCP4" && fields.at(1) != "TCP6") ||
        !readAddress(fields.at(1), fields.at(2), fields.at(4), source)) {
        problem = QStringLiteral("malformed PROXY header: %1")
                      .arg(QString::fromLatin1(data.left(end).toPercentEncoding(" ./:")));
        return Status::Invalid;
    }
    return Status::Read;
}

ProxyHeader::Status ProxyHeader::readBinary(const QByteArray &data, sockaddr_storage &source,
                                            qsizetype &length, QString &problem)
{
    if (data.size() < BinaryFixedLength)
        return Status::Incomplete;
    const auto *bytes = reinterpret_cast<const unsigned char *>(data.constData());
    const unsigned char command = bytes[12] & 0x0f;
    const unsigned char family = bytes[13] & 0xf0;
    const unsigned char transport = bytes[13] & 0x0f;
    const qsizetype addresses = qFromBigEndian<quint16>(bytes + 14);
    // Checked before waiting for the address block, so a bad header is refused without waiting for
    // up to 65535 more bytes.
    if ((bytes[12] & 0xf0) != BinaryVersion ||
        (command != CommandLocal && command != CommandProxy)) {
        problem = QStringLiteral("PROXY header of an unknown version or command");
        return Status::Invalid;
    }
    if (data.size() < BinaryFixedLength + addresses)
        return Status::Incomplete;
    // An IPv4 header is 16 + 12 = 28 bytes; whatever else the block length counts is skipped along
    // with it.
    length = BinaryFixedLength + addresses;
    // LOCAL, non-stream transports and other families are consumed but name no client.
    if (command == CommandLocal || transport != TransportStream ||
        (family != FamilyInet && family != FamilyInet6))
        return Status::Read;
    const unsigned char *address = bytes + BinaryFixedLength;
    sockaddr_storage parsed{};
    // The block holds source address, destination address, source port and destination port; ports
    // are copied as they stand, already in network order as sin_port keeps them.
    if (family == FamilyInet && addresses >= 12) {
        auto &v4 = reinterpret_cast<sockaddr_in &>(parsed);
        v4.sin_family = AF_INET;
        std::memcpy(&v4.sin_addr, address, 4);
        std::memcpy(&v4.sin_port, address + 8, 2);
    } else if (family == FamilyInet6 && addresses >= 36) {
        auto &v6 = reinterpret_cast<sockaddr_in6 &>(parsed);
        v6.sin6_family = AF_INET6;
        std::memcpy(&v6.sin6_addr, address, 16);
        std::memcpy(&v6.sin6_port, address + 32, 2);
    } else {
        problem = QStringLiteral("PROXY header too short for its addresses");
        return Status::Invalid;
    }
    source = parsed;
    return Status::Read;
}
