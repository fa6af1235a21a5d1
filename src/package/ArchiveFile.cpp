/*
 * Owns one read-only descriptor and reads it only by position. readAt uses pread, so no call moves
 * a shared offset, and minizip's openings and the hash read the same descriptor independently. A
 * move hands the descriptor over and leaves -1 behind, which the destructor skips.
 */
#include "ArchiveFile.h"

#include "Blake2bHash.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

ArchiveFile::~ArchiveFile()
{
    if (fd >= 0)
        ::close(fd);
}

ArchiveFile::ArchiveFile(ArchiveFile &&other) noexcept : fd(other.fd)
{
    other.fd = -1;
}

ArchiveFile &ArchiveFile::operator=(ArchiveFile &&other) noexcept
{
    if (this != &other) {
        if (fd >= 0)
            ::close(fd);
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

ArchiveFile ArchiveFile::open(const QString &path, QString *reason)
{
    // O_NOFOLLOW makes a symbolic link at path fail the open instead of being read; O_CLOEXEC
    // keeps the descriptor out of child processes.
    const int descriptor =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0 && reason)
        *reason = QString::fromLocal8Bit(std::strerror(errno));
    return ArchiveFile(descriptor);
}

qint64 ArchiveFile::size() const
{
    struct stat status;
    if (fd < 0 || ::fstat(fd, &status) != 0)
        return -1;
    return qint64(status.st_size);
}

qint64 ArchiveFile::readAt(qint64 offset, char *data, qint64 size) const
{
    qint64 done = 0;
    while (done < size) {
        // A short read is followed by another at the next offset and EINTR is retried; a read of 0
        // bytes means the end of the file, so fewer than size bytes come back.
        const ssize_t count = ::pread(fd, data + done, size_t(size - done), off_t(offset + done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return -1;
        if (count == 0)
            break;
        done += count;
    }
    return done;
}

QByteArray ArchiveFile::hash() const
{
    if (fd < 0)
        return {};
    Blake2bHash hashing;
    QByteArray buffer(256 * 1024, Qt::Uninitialized);
    // Reads 256 KiB at a time from offset 0, so the hash covers the whole file; a read error gives
    // an empty array.
    for (qint64 offset = 0;;) {
        const qint64 count = readAt(offset, buffer.data(), buffer.size());
        if (count < 0)
            return {};
        if (count == 0)
            return hashing.result();
        hashing.add(buffer.constData(), count);
        offset += count;
    }
}
