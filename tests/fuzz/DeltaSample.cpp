/*
 * Builds fixed version 1.0 files from seeded xorshift sequences and derives their 2.0 forms by
 * flipping scattered bytes and appending a suffix, so every call returns identical bytes.
 */
#include "DeltaSample.h"

namespace {

QByteArray pattern(qsizetype size, quint32 state)
{
    QByteArray data(size, Qt::Uninitialized);
    for (char &c : data) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = char(state % 19);
    }
    return data;
}

// Small changes here and there, and a few bytes more.
QByteArray next(QByteArray data)
{
    // Flips every 997th byte from offset 31: 9 bytes in the 8192-byte library (31 to 8007) and 2
    // in the 1500-byte tool.
    for (qsizetype at = 31; at < data.size(); at += 997)
        data[at] = char(data.at(at) ^ 0x41);
    return data + "2.0";
}

} // namespace

QByteArray DeltaSample::library()
{
    return pattern(8192, 7);
}

QByteArray DeltaSample::nextLibrary()
{
    return next(library());
}

QByteArray DeltaSample::tool()
{
    return pattern(1500, 11);
}

QByteArray DeltaSample::nextTool()
{
    return next(tool());
}

QByteArray DeltaSample::kept()
{
    return "kept as it is\n";
}
