#pragma once

#include <QByteArray>
#include <QString>

// An update archive held open from the moment it is checked until it is extracted, so that the
// bytes whose hash the signature covers are the bytes that are extracted: nothing opens the
// archive a second time by its name, where another process could have put other bytes.
class ArchiveFile
{
public:
    ArchiveFile() = default;
    // Takes over an open descriptor, such as the one the download wrote the archive through.
    explicit ArchiveFile(int descriptor) : fd(descriptor) {}
    ~ArchiveFile();
    ArchiveFile(ArchiveFile &&other) noexcept;
    ArchiveFile &operator=(ArchiveFile &&other) noexcept;
    ArchiveFile(const ArchiveFile &) = delete;
    ArchiveFile &operator=(const ArchiveFile &) = delete;

    // Opens path for reading, never through a symbolic link; reason tells why that failed.
    static ArchiveFile open(const QString &path, QString *reason = nullptr);

    bool isOpen() const { return fd >= 0; }
    int descriptor() const { return fd; }
    qint64 size() const;
    // Reads up to size bytes at offset, whatever was read before; -1 on an error.
    qint64 readAt(qint64 offset, char *data, qint64 size) const;
    // The BLAKE2b-512 hash of the whole file; empty when it cannot be read.
    QByteArray hash() const;

private:
    int fd = -1;
};
