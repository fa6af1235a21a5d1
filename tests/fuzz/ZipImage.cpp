/*
 * Reads the local-header sequence of a ZIP archive into entries that hold a name, the data and a
 * UTF-8 name flag, inflating raw deflate data on the way. It writes entries back as an
 * uncompressed archive with CRC-32 values, a central directory and an end record, so every
 * checksum in the output matches its data. read ignores the central directory: it walks local
 * headers until it meets any other signature.
 */
#include "ZipImage.h"

#include <zlib.h>

namespace {

constexpr quint32 LocalHeader = 0x04034b50;
constexpr quint32 CentralHeader = 0x02014b50;
constexpr quint32 EndOfCentralDirectory = 0x06054b50;
constexpr int LocalHeaderSize = 30;
constexpr quint16 Utf8NameFlag = 1u << 11;
// read rejects these flags because it relies on the sizes given in the local header.
constexpr quint16 UnsupportedFlags = 0x0001 | 0x0008; // encrypted, sizes after the data
constexpr quint16 Stored = 0;
constexpr quint16 Deflated = 8;
constexpr quint16 Version = 20;

// Reads a little-endian value of size bytes, starting from the highest: bytes 01 02 give 0x0201.
// Callers keep at+size within bytes.
quint32 le(const QByteArray &bytes, qsizetype at, int size)
{
    quint32 value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = (value << 8) | quint8(bytes.at(at + i));
    return value;
}

// Appends the lowest byte first: 0x0201 with size 2 appends 01 02. Bytes beyond size are dropped.
void put(QByteArray &out, quint32 value, int size)
{
    for (int i = 0; i < size; ++i, value >>= 8)
        out.append(char(value & 0xff));
}

// Inflates raw deflate data, which has no zlib header (hence the negative window bits), into at
// most maxData bytes. It succeeds only if the stream ends within that space, so longer content
// fails. data keeps whatever was produced either way.
bool inflated(const QByteArray &compressed, int maxData, QByteArray &data)
{
    z_stream stream = {};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return false;
    data.resize(maxData);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(compressed.constData()));
    stream.avail_in = uInt(compressed.size());
    stream.next_out = reinterpret_cast<Bytef *>(data.data());
    stream.avail_out = uInt(maxData);
    // One Z_FINISH call is enough because all the input and all the output space are given at
    // once.
    const int status = inflate(&stream, Z_FINISH);
    data.truncate(qsizetype(stream.total_out));
    inflateEnd(&stream);
    return status == Z_STREAM_END;
}

quint32 crcOf(const QByteArray &data)
{
    return quint32(crc32(0, reinterpret_cast<const Bytef *>(data.constData()), uInt(data.size())));
}

} // namespace

bool ZipImage::read(const QByteArray &archive, QList<Entry> &entries, int maxData)
{
    entries.clear();
    qsizetype at = 0;
    // A loop iteration needs the whole 30-byte fixed header present.
    while (at + LocalHeaderSize <= archive.size() && le(archive, at, 4) == LocalHeader) {
        const quint16 flags = quint16(le(archive, at + 6, 2));
        const quint16 method = quint16(le(archive, at + 8, 2));
        const qsizetype compressedSize = le(archive, at + 18, 4);
        const qsizetype nameSize = le(archive, at + 26, 2);
        const qsizetype extraSize = le(archive, at + 28, 2);
        // The data follows the fixed header, the name and the extra field.
        const qsizetype data = at + LocalHeaderSize + nameSize + extraSize;
        if ((flags & UnsupportedFlags) || (method != Stored && method != Deflated) ||
            data + compressedSize > archive.size())
            return false;
        // The extra field is dropped, so write emits entries without one.
        Entry entry{archive.mid(at + LocalHeaderSize, nameSize), {}, bool(flags & Utf8NameFlag)};
        const QByteArray raw = archive.mid(data, compressedSize);
        if (method == Deflated && !inflated(raw, maxData, entry.data))
            return false;
        // Stored data is cut to maxData, whereas deflated data longer than maxData fails.
        if (method == Stored)
            entry.data = raw.left(maxData);
        entries.append(entry);
        at = data + compressedSize;
    }
    // Succeeds only when the entries are followed by a central directory or end record, so an
    // archive with no entries passes if it starts with an end record.
    return at + 4 <= archive.size() &&
           (le(archive, at, 4) == CentralHeader || le(archive, at, 4) == EndOfCentralDirectory);
}

// Every entry is written stored, so its compressed and uncompressed sizes are the same data
// length. The local header's offset is recorded before the header is written, for the central
// directory to point at.
QByteArray ZipImage::write(const QList<Entry> &entries)
{
    QByteArray out;
    QByteArray directory;
    for (const Entry &entry : entries) {
        const quint16 flags = entry.utf8Name ? Utf8NameFlag : 0;
        const quint32 crc = crcOf(entry.data);
        const quint32 offset = quint32(out.size());
        put(out, LocalHeader, 4);
        put(out, Version, 2);
        put(out, flags, 2);
        put(out, Stored, 2);
        // A time and date of zero.
        put(out, 0, 4); // time and date
        put(out, crc, 4);
        put(out, quint32(entry.data.size()), 4);
        put(out, quint32(entry.data.size()), 4);
        put(out, quint32(entry.name.size()), 2);
        // The extra field length is zero, matching read, which drops extra fields.
        put(out, 0, 2);
        out += entry.name + entry.data;

        put(directory, CentralHeader, 4);
        put(directory, Version, 2); // made by
        put(directory, Version, 2); // needed
        put(directory, flags, 2);
        put(directory, Stored, 2);
        put(directory, 0, 4);
        put(directory, crc, 4);
        put(directory, quint32(entry.data.size()), 4);
        put(directory, quint32(entry.data.size()), 4);
        put(directory, quint32(entry.name.size()), 2);
        put(directory, 0, 2 + 2 + 2 + 2); // extra, comment, disk, internal attributes
        put(directory, 0, 4);             // external attributes
        put(directory, offset, 4);
        directory += entry.name;
    }
    // The central directory starts right after the last local entry's data.
    const quint32 directoryOffset = quint32(out.size());
    out += directory;
    put(out, EndOfCentralDirectory, 4);
    // The disk numbers are zero, for a single-disk archive.
    put(out, 0, 2 + 2);
    // Entries on this disk, then the total, which are the same for one disk.
    put(out, quint32(entries.size()), 2);
    put(out, quint32(entries.size()), 2);
    put(out, quint32(directory.size()), 4);
    put(out, directoryOffset, 4);
    // The archive comment length is zero.
    put(out, 0, 2);
    return out;
}
