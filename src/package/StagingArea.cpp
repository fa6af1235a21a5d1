#include "StagingArea.h"

#include "PackageFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

const QStringList JournalFiles{QStringLiteral("journal"), QStringLiteral("journal.done")};

} // namespace

QString StagingArea::prepare(const QString &dir)
{
    QDir().mkpath(QFileInfo(dir).absolutePath());
    const QByteArray native = QFile::encodeName(dir);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return QString::fromLocal8Bit(std::strerror(errno));
    // Our own directory, not a link someone put in its place.
    const QFileInfo info(dir);
    if (!info.isDir() || info.isSymLink())
        return QString::fromLocal8Bit(std::strerror(ENOTDIR));
    const QByteArray backup = native + "/backup";
    if (::mkdir(backup.constData(), 0700) != 0 && errno != EEXIST)
        return QString::fromLocal8Bit(std::strerror(errno));
    return QString();
}

void StagingArea::syncAll(const QStringList &dirs)
{
    QSet<quint64> synced;
    for (const QString &dir : dirs) {
        const quint64 device = PackageFiles::identity(dir).device;
        if (!synced.contains(device) && PackageFiles::syncFileSystem(dir))
            synced.insert(device);
    }
}

void StagingArea::remove(const QStringList &dirs, const QString &journalDir)
{
    QStringList all = dirs;
    all.append(journalDir);
    all.removeDuplicates();
    for (const QString &dir : std::as_const(all)) {
        QDir staging(dir);
        const QFileInfoList entries = staging.entryInfoList(QDir::AllEntries | QDir::Hidden |
                                                            QDir::System | QDir::NoDotAndDotDot);
        for (const QFileInfo &entry : entries) {
            if (dir == journalDir && JournalFiles.contains(entry.fileName()))
                continue;
            if (entry.isDir() && !entry.isSymLink())
                QDir(entry.filePath()).removeRecursively();
            else
                QFile::remove(entry.filePath());
        }
        if (dir != journalDir)
            staging.rmdir(dir);
    }
    for (const QString &name : JournalFiles)
        QFile::remove(journalDir + QLatin1Char('/') + name);
    QDir(journalDir).rmdir(journalDir);
}
