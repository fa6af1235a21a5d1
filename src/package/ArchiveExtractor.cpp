/*
 * Extracts a ZIP archive with minizip, reading it only through the open ArchiveFile. A table of
 * stream callbacks turns minizip's file calls into positioned reads of that one descriptor, and
 * each opening keeps its own offset. declaredSize walks the central directory and adds up the
 * declared sizes. extractTo walks the same directory entry by entry, checks each name with
 * currentEntry, and has one Writer create directories and copy the inflated data below the target
 * directory. The first failure stops the walk and is the one returned.
 */
#include "ArchiveExtractor.h"

#include "ArchiveFile.h"
#include "PackageFiles.h"
#include "PackagePath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <memory>

#include <unzip.h>

namespace {

constexpr int CopyBufferSize = 64 * 1024;
// Holds a name of at most 255 bytes plus its terminator; a longer name fails the entry in
// currentEntry.
constexpr int NameBufferSize = 256;
// General purpose bit 11 of a ZIP entry: its name is UTF-8; without it the name is Latin-1.
constexpr uLong Utf8NameFlag = 1u << 11;

// The name of the entry the archive stands on, and the size its data declares.
PackageFailure currentEntry(unzFile zip, QString &entry, qint64 &declared)
{
    unz_file_info64 info;
    char buffer[NameBufferSize];
    if (unzGetCurrentFileInfo64(zip, &info, buffer, sizeof buffer, nullptr, 0, nullptr, 0) !=
        UNZ_OK)
        return {QT_TRANSLATE_NOOP("translation", "Cannot read file from archive!"), {}};
    declared = qint64(info.uncompressed_size);
    // minizip adds a terminator only when the name leaves room for one, so qstrnlen bounds the
    // length by the buffer.
    const QByteArray raw(buffer, qstrnlen(buffer, sizeof buffer));
    entry = (info.flag & Utf8NameFlag) ? QString::fromUtf8(raw) : QString::fromLatin1(raw);
    // A name of 256 bytes or more was cut short in the buffer, so it is refused rather than
    // extracted under a shorter name; a non-empty answer from PackagePath::problem refuses it too.
    if (info.size_filename >= NameBufferSize || !PackagePath::problem(entry).isEmpty())
        return {QT_TRANSLATE_NOOP("translation", "Cannot extract update file (%1)!"), {entry}};
    return {};
}

// minizip reads the archive through these, from the one open file and never by a name; each
// opening keeps its own position.
struct Position
{
    const ArchiveFile *file;
    // offset is where the next read of this opening starts; failed is set by a read error and
    // reported through streamError.
    ZPOS64_T offset = 0;
    bool failed = false;
};

// The name and mode minizip passes are ignored: every opening reads the ArchiveFile given as
// opaque from offset 0, and closeStream frees the Position.
voidpf openStream(voidpf opaque, const void *, int)
{
    return new Position{static_cast<const ArchiveFile *>(opaque)};
}

uLong readStream(voidpf, voidpf stream, void *buffer, uLong size)
{
    auto *position = static_cast<Position *>(stream);
    // readAt keeps reading until it has size bytes or reaches the end, so a count below size means
    // the end of the file; -1 becomes a zero-byte read plus the failed mark.
    const qint64 count =
        position->file->readAt(qint64(position->offset), static_cast<char *>(buffer), qint64(size));
    if (count < 0) {
        position->failed = true;
        return 0;
    }
    position->offset += ZPOS64_T(count);
    return uLong(count);
}

// The archive is only read: a write reports zero bytes written.
uLong writeStream(voidpf, voidpf, const void *, uLong)
{
    return 0;
}

ZPOS64_T tellStream(voidpf, voidpf stream)
{
    return static_cast<Position *>(stream)->offset;
}

long seekStream(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    auto *position = static_cast<Position *>(stream);
    // SEEK_SET keeps base 0. Example: in a 1000-byte archive, SEEK_END with offset 0 puts the
    // position at 1000, which tellStream then reports.
    ZPOS64_T base = 0;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
        base = position->offset;
    } else if (origin == ZLIB_FILEFUNC_SEEK_END) {
        const qint64 size = position->file->size();
        if (size < 0)
            return -1;
        base = ZPOS64_T(size);
    }
    position->offset = base + offset;
    return 0;
}

int closeStream(voidpf, voidpf stream)
{
    delete static_cast<Position *>(stream);
    return 0;
}

int streamError(voidpf, voidpf stream)
{
    return static_cast<Position *>(stream)->failed ? -1 : 0;
}

unzFile openArchive(const ArchiveFile &archive)
{
    if (!archive.isOpen())
        return nullptr;
    // The table carries the ArchiveFile as opaque, and minizip hands it back to openStream; the
    // callbacks cast it back to const and only read through it.
    zlib_filefunc64_def functions{
        openStream, readStream,  writeStream, tellStream,
        seekStream, closeStream, streamError, const_cast<ArchiveFile *>(&archive)};
    // minizip wants a name to pass to the opening function, which ignores it.
    return unzOpen2_64("archive", &functions);
}

// One Writer serves the whole extraction: it carries a single 64 KiB copy buffer and a running
// byte count across entries. It keeps a reference to progress, which must outlive it.
class Writer
{
public:
    Writer(unzFile zip, const ArchiveExtractor::Progress &progress) : zip(zip), progress(progress)
    {
    }

    // Writes the entry the archive stands on to target (a directory entry only creates it).
    PackageFailure write(const QString &entry, const QString &target, qint64 declared)
    {
        // A name ending in '/' is a directory entry: it is created with its parents and has no
        // data to copy. Example: "lib/" makes directory/lib.
        if (entry.endsWith(QLatin1Char('/')))
            return makeDirectory(target, entry);
        // For "lib/x/a.so" the directory directory/lib/x is made first; a name with no '/' goes
        // straight into directory, which must exist.
        if (entry.contains(QLatin1Char('/'))) {
            if (PackageFailure failure = makeDirectory(QFileInfo(target).absolutePath(), entry))
                return failure;
        }
        QFile out(target);
        // Truncate overwrites a file that is already there.
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
            return PackageFailure::cannotCreate(entry, out.errorString());
        if (unzOpenCurrentFile(zip) != UNZ_OK)
            return {QT_TRANSLATE_NOOP("translation", "Cannot extract update file (%1)!"), {entry}};
        int count;
        qint64 entryWritten = 0;
        // unzReadCurrentFile returns the bytes inflated, 0 at the end of the entry and a negative
        // code on an error; the check after closing reports that code.
        while ((count = unzReadCurrentFile(zip, buffer, sizeof buffer)) > 0) {
            // The directory's size is what the room was checked against: an entry that
            // inflates beyond it is damaged or hostile, and is not written on.
            entryWritten += count;
            // Example: with 1000 declared, pieces of 700 and 700 fail at 1400, after only the
            // first 700 bytes were written.
            if (entryWritten > declared) {
                unzCloseCurrentFile(zip);
                return {QT_TRANSLATE_NOOP("translation", "Cannot read file from archive!"), {}};
            }
            if (!PackageFiles::writeAll(out, buffer, count)) {
                unzCloseCurrentFile(zip);
                return PackageFailure::cannotCreate(entry, out.errorString());
            }
            // written counts over all entries, so progress sees a total that rises across the
            // whole archive and can be set against declaredSize.
            written += count;
            if (progress)
                progress(written);
        }
        // A checksum mismatch is only reported when the entry is closed.
        if (unzCloseCurrentFile(zip) != UNZ_OK || count < 0)
            return {QT_TRANSLATE_NOOP("translation", "Cannot read file from archive!"), {}};
        return {};
    }

private:
    static PackageFailure makeDirectory(const QString &path, const QString &entry)
    {
        // mkpath also succeeds when the directory already exists; on failure, the errno of the
        // last failed system call is reported.
        if (QDir().mkpath(path))
            return {};
        return PackageFailure::cannotCreate(entry, errno);
    }

    unzFile zip;
    const ArchiveExtractor::Progress &progress;
    qint64 written = 0;
    char buffer[CopyBufferSize];
};

} // namespace

qint64 ArchiveExtractor::declaredSize() const
{
    // Opens its own minizip handle, so it does not depend on any extraction. A failure to read one
    // entry's info stops the walk with status still UNZ_OK, which gives -1.
    unzFile zip = openArchive(archive);
    if (!zip)
        return -1;
    qint64 total = 0;
    int status = unzGoToFirstFile(zip);
    while (status == UNZ_OK) {
        unz_file_info64 info;
        if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
            break;
        total += qint64(info.uncompressed_size);
        status = unzGoToNextFile(zip);
    }
    unzClose(zip);
    return status == UNZ_END_OF_LIST_OF_FILE ? total : -1;
}

PackageFailure ArchiveExtractor::extractTo(const QString &directory, QStringList &fileEntries,
                                           const Progress &progress) const
{
    // The archive opens standing on its first entry, so only later indices move on. Entries
    // written before a failure stay on disk and in fileEntries; the failing entry is not listed.
    unzFile zip = openArchive(archive);
    if (!zip)
        return {QT_TRANSLATE_NOOP("translation", "Unable to open update archive"), {}};
    unz_global_info64 global;
    PackageFailure failure;
    // global.number_entry bounds the walk; when it cannot be read, failure is set and the loop
    // does not start.
    if (unzGetGlobalInfo64(zip, &global) != UNZ_OK)
        failure = {QT_TRANSLATE_NOOP("translation", "Cannot read file from archive!"), {}};
    // make_unique puts the Writer, with its 64 KiB buffer, on the heap instead of in this frame.
    auto writer = std::make_unique<Writer>(zip, progress);
    for (ZPOS64_T index = 0; !failure && index < global.number_entry; ++index) {
        if (index > 0 && unzGoToNextFile(zip) != UNZ_OK) {
            failure = {QT_TRANSLATE_NOOP("translation", "Cannot read file from archive!"), {}};
            break;
        }
        QString entry;
        qint64 declared = 0;
        failure = currentEntry(zip, entry, declared);
        if (!failure)
            failure = writer->write(entry, directory + QLatin1Char('/') + entry, declared);
        if (!failure && !entry.endsWith(QLatin1Char('/')))
            fileEntries.append(entry);
    }
    unzClose(zip);
    return failure;
}
