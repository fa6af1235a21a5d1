/*
 * Checks, creates, syncs and removes the updater's staging directories. isUsable() looks at the
 * name itself, so a symbolic link is refused, and remove() and prepare() both go through it.
 * remove() keeps the journal files until every other directory has been emptied.
 */
#include "StagingArea.h"

#include "PackageFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QStringList JournalFiles{QStringLiteral("journal"), QStringLiteral("journal.done")};

} // namespace

QString StagingArea::inside(const QString &dir)
{
    return QDir::cleanPath(dir) + QLatin1String("/.vesk-update");
}

bool StagingArea::isUsable(const QString &dir)
{
    struct stat status;
    // lstat does not follow links; a missing path is usable, and any other error makes it
    // unusable.
    if (::lstat(QFile::encodeName(dir).constData(), &status) != 0)
        return errno == ENOENT;
    return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid();
}

QString StagingArea::firstUnusable(const QStringList &dirs)
{
    for (const QString &dir : dirs) {
        if (!isUsable(dir))
            return dir;
    }
    return QString();
}

QString StagingArea::prepare(const QString &dir)
{
    // A failure here is not checked; the mkdir below reports it.
    QDir().mkpath(QFileInfo(dir).absolutePath());
    const QByteArray native = QFile::encodeName(dir);
    // EEXIST is accepted so a directory left by an earlier run is reused; isUsable then checks
    // that it is a real directory and ours.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return QString::fromLocal8Bit(std::strerror(errno));
    // Our own directory, not a link someone put in its place.
    if (!isUsable(dir))
        return QString::fromLocal8Bit(std::strerror(ENOTDIR));
    const QByteArray backup = native + "/backup";
    if (::mkdir(backup.constData(), 0700) != 0 && errno != EEXIST)
        return QString::fromLocal8Bit(std::strerror(errno));
    return QString();
}

void StagingArea::syncAll(const QStringList &dirs)
{
    // Keyed by device, so two directories on one file system share a sync; a device is recorded
    // only after a successful sync, so a later directory on it tries again.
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
        if (!isUsable(dir))
            continue;
        if (dir == journalDir) {
            // removeDuplicates left journalDir here once, even when dirs also names it, so it is
            // only emptied, not removed.
            PackageFiles::removeContents(dir, JournalFiles);
        } else {
            PackageFiles::removeTree(dir);
        }
    }
    if (!isUsable(journalDir))
        return;
    // rmdir fails and leaves the directory when anything but the journal files remains.
    for (const QString &name : JournalFiles)
        ::unlink(QFile::encodeName(journalDir + QLatin1Char('/') + name).constData());
    ::rmdir(QFile::encodeName(journalDir).constData());
}
