#pragma once

#include "PackageFailure.h"

class ArchiveFile;

#include <QString>
#include <QStringList>

#include <functional>

// Extracts every entry of a ZIP archive below one directory. Entry names are untrusted: one that
// is too long, absolute, climbs out with "..", or holds a control character fails the archive,
// and so does an entry whose data does not match its checksum.
class ArchiveExtractor
{
public:
    // Told the bytes written so far, after every piece.
    using Progress = std::function<void(qint64 written)>;

    // Reads the archive through the open file, which must outlive the extractor.
    explicit ArchiveExtractor(const ArchiveFile &archive) : archive(archive) {}

    // The uncompressed size of all entries, as the archive's directory declares them; -1 when
    // the archive cannot be read.
    qint64 declaredSize() const;

    // Writes every entry below directory (which must exist) and lists the names of the file
    // entries in archive order.
    PackageFailure extractTo(const QString &directory, QStringList &fileEntries,
                             const Progress &progress = {}) const;

private:
    const ArchiveFile &archive;
};
