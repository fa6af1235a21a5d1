/*
 * Collects entries in the order they are added, and write() turns them into a ZIP archive with
 * minizip. Each entry's flags choose stored or deflated data, a wrong CRC, or a UTF-8 name flag.
 * manifest() builds package XML text that a test can add as one more entry.
 */
#include "PackageBuilder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <zip.h>
#include <zlib.h>

PackageBuilder &PackageBuilder::add(const QByteArray &name, const QByteArray &data)
{
    entries.append({name, data, true, false});
    return *this;
}

PackageBuilder &PackageBuilder::addDirectory(const QByteArray &name)
{
    entries.append({name, {}, false, false});
    return *this;
}

PackageBuilder &PackageBuilder::addCorrupt(const QByteArray &name, const QByteArray &data)
{
    // The entry is stored rather than deflated, and write() hands its bytes over raw, so they land
    // in the archive exactly as given.
    entries.append({name, data, false, true});
    return *this;
}

PackageBuilder &PackageBuilder::addUtf8(const QString &name, const QByteArray &data)
{
    entries.append({name.toUtf8(), data, true, false, true});
    return *this;
}

bool PackageBuilder::write(const QString &path) const
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    zipFile zip = zipOpen(QFile::encodeName(path).constData(), APPEND_STATUS_CREATE);
    if (!zip)
        return false;
    bool ok = true;
    for (const Entry &entry : entries) {
        zip_fileinfo info = {};
        const uLong crc = crc32(0L, reinterpret_cast<const Bytef *>(entry.data.constData()),
                                uInt(entry.data.size()));
        const bool raw = entry.badCrc;
        // Once a call fails, ok stays false and the calls for later entries are skipped, but
        // zipClose still runs so the file gets closed.
        ok = ok &&
             zipOpenNewFileInZip4_64(zip, entry.name.constData(), &info, nullptr, 0, nullptr, 0,
                                     nullptr, entry.deflate ? Z_DEFLATED : 0, Z_DEFAULT_COMPRESSION,
                                     raw ? 1 : 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                     nullptr, 0, 0, entry.utf8Name ? 1u << 11 : 0u, 0) == ZIP_OK;
        // Empty entries, directories among them, get no write call.
        if (!entry.data.isEmpty())
            ok = ok && zipWriteInFileInZip(zip, entry.data.constData(),
                                           unsigned(entry.data.size())) == ZIP_OK;
        // A raw close records the size and CRC passed here instead of computing them. Flipping the
        // low eight bits makes the recorded CRC differ from the data's: 0x12345678 becomes
        // 0x12345687.
        ok = ok && (raw ? zipCloseFileInZipRaw(zip, uLong(entry.data.size()), crc ^ 0xffu)
                        : zipCloseFileInZip(zip)) == ZIP_OK;
    }
    return zipClose(zip, nullptr) == ZIP_OK && ok;
}

QByteArray PackageBuilder::manifest(const QByteArray &project, const QByteArray &name,
                                    const QByteArray &type, const QList<QList<QByteArray>> &files)
{
    QByteArray text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package project=\"" + project +
                      "\" name=\"" + name + "\" type=\"" + type + "\">\n";
    // A missing field in a triple comes out empty: {"a.txt", "a.txt"} gives action="".
    for (const QList<QByteArray> &file : files)
        text += "  <file path=\"" + file.value(0) + "\" name=\"" + file.value(1) + "\" action=\"" +
                file.value(2) + "\"/>\n";
    return text + "</package>\n";
}
