#pragma once

#include <QByteArray>
#include <QString>

class QIODevice;

// Writes a ZIP archive with minizip's zip API, one entry after another, each streamed from its
// source so that a large file never sits in memory whole. Names are written in UTF-8 and
// flagged so.
class ArchiveWriter
{
public:
    explicit ArchiveWriter(const QString &path);
    ~ArchiveWriter();
    ArchiveWriter(const ArchiveWriter &) = delete;
    ArchiveWriter &operator=(const ArchiveWriter &) = delete;

    bool isOpen() const { return zip != nullptr; }

    // Deflated, or stored as it is when compress is false (data that is compressed already).
    bool add(const QString &name, QIODevice &source, bool compress = true);
    bool add(const QString &name, const QByteArray &data, bool compress = true);
    // Writes the central directory; false when it or any entry failed.
    bool close();

private:
    void *zip = nullptr;
    bool failed = false;
};
