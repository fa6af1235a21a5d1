/*
 * Creates a per-target temporary directory, under /dev/shm when it is writable and otherwise under
 * the system temp path, named with the prefix, the pid and a random suffix. It first removes older
 * directories of the same target whose process no longer exists.
 */
#include "FuzzDirectory.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <signal.h>
#include <unistd.h>

namespace {

QString base()
{
    const QFileInfo shm(QStringLiteral("/dev/shm"));
    return shm.isDir() && shm.isWritable() ? shm.filePath() : QDir::tempPath();
}

void removeStale(const QString &base, const QString &prefix)
{
    const QDir dir(base);
    const QStringList names =
        dir.entryList({prefix + QLatin1Char('*')}, QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        // The name after the prefix is "<pid>-XXXXXX", so the text before the first '-' is the
        // pid; a name that does not parse gives 0 and is skipped.
        const long pid = name.mid(prefix.size()).section(QLatin1Char('-'), 0, 0).toLong();
        // Signal 0 only checks whether the process exists. Only ESRCH removes the directory; EPERM
        // means the process still lives.
        if (pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
            QDir(dir.filePath(name)).removeRecursively();
    }
}

} // namespace

std::unique_ptr<QTemporaryDir> FuzzDirectory::make(const QString &target)
{
    const QString prefix = QStringLiteral("vesk-fuzz-%1-").arg(target);
    const QString where = base();
    removeStale(where, prefix);
    return std::make_unique<QTemporaryDir>(
        QStringLiteral("%1/%2%3-XXXXXX").arg(where, prefix).arg(::getpid()));
}
