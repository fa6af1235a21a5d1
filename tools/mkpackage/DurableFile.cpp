/*
 * Wraps POSIX calls so that every change to a published name is atomic and synced. write puts data
 * into the partial name from partialName, flushes and closes it; putInPlace then fsyncs it and
 * move gives it its final name. move, remove and makePath each fsync the directories whose listing
 * they change, so the change survives a crash. Each function returns false on failure and leaves
 * the system's reason in error.
 */
#include "DurableFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

QString reason(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

bool sync(const QString &path, int flags, QString &error)
{
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    // errno is saved before close, which could change it.
    const int code = errno;
    if (fd >= 0)
        ::close(fd);
    if (!synced)
        error = QStringLiteral("cannot sync %1: %2").arg(path, reason(code));
    return synced;
}

bool syncDirectoryOf(const QString &path, QString &error)
{
    return sync(QFileInfo(path).absolutePath(), O_DIRECTORY, error);
}

// rename(2) would replace the target; RENAME_NOREPLACE refuses to, and where a file system
// lacks it, a hard link (which never replaces either) and the removal of the old name do.
bool renameWithoutReplacing(const QByteArray &from, const QByteArray &to)
{
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    // EINVAL or ENOSYS means the flag or the call is unsupported. Any other error, such as EEXIST,
    // is final.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    return ::link(from.constData(), to.constData()) == 0 && ::unlink(from.constData()) == 0;
}

} // namespace

QString DurableFile::partialName(const QString &final)
{
    const QFileInfo info(final);
    // "cat/a.xml" becomes "cat/.a.xml.part".
    return info.path() + QLatin1String("/.") + info.fileName() + QLatin1String(".part");
}

bool DurableFile::putInPlace(const QString &partial, const QString &final, QString &error)
{
    return sync(partial, 0, error) && move(partial, final, error);
}

bool DurableFile::write(const QString &final, const QByteArray &data, QString &error)
{
    const QString partial = partialName(final);
    QFile file(partial);
    // Truncate discards a partial file left by an earlier failed run.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size() ||
        !file.flush()) {
        error = QStringLiteral("cannot write %1: %2").arg(partial, file.errorString());
        file.remove();
        return false;
    }
    file.close();
    if (putInPlace(partial, final, error))
        return true;
    QFile::remove(partial);
    return false;
}

bool DurableFile::move(const QString &from, const QString &to, QString &error)
{
    if (!renameWithoutReplacing(QFile::encodeName(from), QFile::encodeName(to))) {
        error =
            errno == EEXIST
                ? QStringLiteral("%1 exists already: a published file is never replaced").arg(to)
                : QStringLiteral("cannot move %1 to %2: %3").arg(from, to, reason(errno));
        return false;
    }
    // The target's directory is synced first. For a move within one directory, the same directory
    // is synced twice.
    return syncDirectoryOf(to, error) && syncDirectoryOf(from, error);
}

bool DurableFile::makePath(const QString &path, QStringList &made, QString &error)
{
    QStringList missing;
    // Walks up until a path exists, prepending each missing one. With cat existing,
    // "cat/unsigned/old" gives cat/unsigned, then cat/unsigned/old.
    for (QString at = QDir::cleanPath(path); !QFileInfo::exists(at); at = QFileInfo(at).path())
        missing.prepend(at);
    for (const QString &directory : std::as_const(missing)) {
        if (!QDir().mkdir(directory)) {
            error = QStringLiteral("cannot create %1").arg(directory);
            return false;
        }
        // A directory is recorded before its sync, so one that was made but not synced is still
        // listed in made.
        made << directory;
        if (!syncDirectoryOf(directory, error))
            return false;
    }
    return true;
}

bool DurableFile::remove(const QString &path, QString &error)
{
    if (::unlink(QFile::encodeName(path).constData()) != 0) {
        error = QStringLiteral("cannot remove %1: %2").arg(path, reason(errno));
        return false;
    }
    return syncDirectoryOf(path, error);
}
