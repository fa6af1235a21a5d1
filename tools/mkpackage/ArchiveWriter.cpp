/*
 * Wraps a minizip zip handle, opened by the constructor and finished once by close or, failing
 * that, by the destructor. Each add opens an entry stamped with the current local time, copies its
 * source into it in 64 KiB pieces and closes it. The byte-array add wraps its data in a read-only
 * buffer and goes through the device overload. The first failure sets a flag that makes every
 * later add, and close, return false.
 */
#include "ArchiveWriter.h"

#include <QBuffer>
#include <QDateTime>
#include <QFile>

#include <zip.h>
#include <zlib.h>

namespace {

// General purpose bit 11 of a ZIP entry: its name is UTF-8.
constexpr uLong Utf8NameFlag = 1u << 11;

zip_fileinfo now()
{
    zip_fileinfo info = {};
    const QDateTime time = QDateTime::currentDateTime();
    info.tmz_date.tm_sec = uInt(time.time().second());
    info.tmz_date.tm_min = uInt(time.time().minute());
    info.tmz_date.tm_hour = uInt(time.time().hour());
    info.tmz_date.tm_mday = uInt(time.date().day());
    // tm_zip counts months from 0, so March is stored as 2; the year is passed whole.
    info.tmz_date.tm_mon = uInt(time.date().month() - 1);
    info.tmz_date.tm_year = uInt(time.date().year());
    return info;
}

} // namespace

ArchiveWriter::ArchiveWriter(const QString &path)
    : zip(zipOpen(QFile::encodeName(path).constData(), APPEND_STATUS_CREATE))
{
}

ArchiveWriter::~ArchiveWriter()
{
    if (zip)
        zipClose(static_cast<zipFile>(zip), nullptr);
}

bool ArchiveWriter::add(const QString &name, QIODevice &source, bool compress)
{
    if (!zip || failed)
        return false;
    const zip_fileinfo info = now();
    // A source of 0xffffffff bytes or more needs ZIP64 fields, and they must be chosen before any
    // byte of the entry is written.
    const int zip64 = source.size() >= 0xffffffffLL ? 1 : 0;
    const zipFile file = static_cast<zipFile>(zip);
    if (zipOpenNewFileInZip4_64(file, name.toUtf8().constData(), &info, nullptr, 0, nullptr, 0,
                                nullptr, compress ? Z_DEFLATED : 0, Z_DEFAULT_COMPRESSION, 0,
                                -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 0,
                                Utf8NameFlag, zip64) != ZIP_OK) {
        failed = true;
        return false;
    }
    bool written = true;
    char buffer[64 * 1024];
    qint64 count = 0;
    while (written && (count = source.read(buffer, sizeof buffer)) > 0)
        written = zipWriteInFileInZip(file, buffer, unsigned(count)) == ZIP_OK;
    // count is 0 only when the source was read to its end. A -1 from a read error, or a positive
    // count left over when a write failed, marks the archive failed even if closing the entry
    // succeeded.
    failed = zipCloseFileInZip(file) != ZIP_OK || !written || count != 0;
    return !failed;
}

bool ArchiveWriter::add(const QString &name, const QByteArray &data, bool compress)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    return add(name, buffer, compress);
}

bool ArchiveWriter::close()
{
    if (!zip)
        return false;
    const bool closed = zipClose(static_cast<zipFile>(zip), nullptr) == ZIP_OK;
    zip = nullptr;
    return closed && !failed;
}
