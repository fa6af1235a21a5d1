#pragma once

#include <QByteArray>
#include <QList>

// The entries of a ZIP archive as plain values, and an archive written from them, so that a
// fuzz target's mutator can change names and contents and still hand over an archive whose
// checksums hold: raw mutations of the bytes almost never get past the checksum of an entry.
class ZipImage
{
public:
    struct Entry
    {
        QByteArray name;
        QByteArray data;
        bool utf8Name = false; // general purpose bit 11
    };

    // Reads the entries from their local headers, in order, as this class and PackageBuilder
    // write them (stored or deflated, sizes in the header, nothing encrypted); false for any
    // other archive. Contents inflate to at most maxData bytes each.
    static bool read(const QByteArray &archive, QList<Entry> &entries, int maxData);

    // The archive of the entries, stored, with its central directory.
    static QByteArray write(const QList<Entry> &entries);
};
