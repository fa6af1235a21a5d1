/*
 * Splits a fuzz input into a header of piece sizes and a payload. pieces() cuts the payload by
 * cycling through those sizes, and encode builds such an input for seeds.
 */
#include "PieceInput.h"

namespace {

constexpr int MaxSizeBytes = 7;

} // namespace

PieceInput::PieceInput(const uint8_t *data, size_t size)
{
    const QByteArray input =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    // The first byte taken modulo 8: 0x0b gives 3 size bytes.
    const qsizetype count = input.isEmpty() ? 0 : quint8(input.at(0)) % (MaxSizeBytes + 1);
    // mid clamps, so a short input leaves fewer size bytes than count.
    sizes = input.mid(1, count);
    // Copied so that the parser under test sees a buffer of exactly the payload's length.
    body = QByteArray(input.constData() + qMin(input.size(), 1 + count),
                      qMax<qsizetype>(0, input.size() - 1 - count));
}

QList<QByteArray> PieceInput::pieces() const
{
    if (sizes.isEmpty())
        return {body};
    QList<QByteArray> result;
    qsizetype at = 0;
    for (int turn = 0; at < body.size(); ++turn) {
        // A stored byte b means b+1 bytes, so 0 gives 1 and 255 gives 256. The last piece may be
        // shorter.
        const qsizetype size = quint8(sizes.at(turn % sizes.size())) + 1;
        result.append(body.mid(at, size));
        at += size;
    }
    return result;
}

QByteArray PieceInput::encode(const QList<int> &sizes, const QByteArray &payload)
{
    // The count is stored below 8, so the modulo in the constructor leaves it unchanged.
    QByteArray input(1, char(qMin<qsizetype>(sizes.size(), MaxSizeBytes)));
    for (int i = 0; i < sizes.size() && i < MaxSizeBytes; ++i)
        input.append(char(qBound(1, sizes.at(i), 256) - 1));
    return input + payload;
}
