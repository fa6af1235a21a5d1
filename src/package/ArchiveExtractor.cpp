#include "ArchiveExtractor.h"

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
    const QByteArray raw(buffer, qstrnlen(buffer, sizeof buffer));
    entry = (info.flag & Utf8NameFlag) ? QString::fromUtf8(raw) : QString::fromLatin1(raw);
    if (info.size_filename >= NameBufferSize || !PackagePath::problem(entry).isEmpty())
        return {QT_TRANSLATE_NOOP("translation", "Cannot extract update file (%1)!"), {entry}};
    return {};
}

class Writer
{
public:
    Writer(unzFile zip, const ArchiveExtractor::Progress &progress) : zip(zip), progress(progress)
    {
    }

    // Writes the entry the archive stands on to target (a directory entry only creates it).
    PackageFailure write(const QString &entry, const QString &target, qint64 declared)
    {
        if (entry.endsWith(QLatin1Char('/')))
            return makeDirectory(target, entry);
        if (entry.contains(QLatin1Char('/'))) {
            if (PackageFailure failure = makeDirectory(QFileInfo(target).absolutePath(), entry))
                return failure;
        }
        QFile out(target);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
            return PackageFailure::cannotCreate(entry, out.errorString());
        if (unzOpenCurrentFile(zip) != UNZ_OK)
            return {QT_TRANSLATE_NOOP("translation", "Cannot extract update file (%1)!"), {entry}};
        int count;
        qint64 entryWritten = 0;
        while ((count = unzReadCurrentFile(zip, buffer, sizeof buffer)) > 0) {
            // The directory's size is what the room was checked against: an entry that
            // inflates beyond it is damaged or hostile, and is not written on.
            entryWritten += count;
            if (entryWritten > declared) {
                unzCloseCurrentFile(zip);
                return {QT_TRANSLATE_NOOP("translation", "Cannot read file from archive!"), {}};
            }
            if (!PackageFiles::writeAll(out, buffer, count)) {
                unzCloseCurrentFile(zip);
                return PackageFailure::cannotCreate(entry, out.errorString());
            }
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
    unzFile zip = unzOpen64(QFile::encodeName(archive).constData());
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
    unzFile zip = unzOpen64(QFile::encodeName(archive).constData());
    if (!zip)
        return {QT_TRANSLATE_NOOP("translation", "Unable to open update archive"), {}};
    unz_global_info64 global;
    PackageFailure failure;
    if (unzGetGlobalInfo64(zip, &global) != UNZ_OK)
        failure = {QT_TRANSLATE_NOOP("translation", "Cannot read file from archive!"), {}};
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
