#pragma once

#include <QByteArray>
#include <QList>

#include <cstddef>
#include <cstdint>

// A fuzz input that says, before its payload, how the payload arrives in pieces: the first byte
// gives how many size bytes follow (0 to 7), each of those one piece's size (1 to 256 bytes), used
// in turn until the payload is used up. Without size bytes the payload arrives in one piece.
class PieceInput
{
public:
    PieceInput(const uint8_t *data, size_t size);

    QList<QByteArray> pieces() const;
    const QByteArray &payload() const { return body; }

    // The input that makes pieces() cut payload by sizes (each 1 to 256).
    static QByteArray encode(const QList<int> &sizes, const QByteArray &payload);

private:
    QByteArray sizes;
    QByteArray body;
};
