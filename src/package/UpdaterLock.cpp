#include "UpdaterLock.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QMutex>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The process's own locks by file, so that a second holder in the process shares the first's
// descriptor: a second flock on a descriptor of its own would find the file locked.
QMutex heldMutex;
QHash<QString, std::weak_ptr<UpdaterLock>> held;

bool namesOpenFile(const QByteArray &name, int descriptor)
{
    struct stat atName;
    struct stat opened;
    return ::lstat(name.constData(), &atName) == 0 && ::fstat(descriptor, &opened) == 0 &&
           atName.st_dev == opened.st_dev && atName.st_ino == opened.st_ino;
}

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

QString UpdaterLock::path(const QString &home)
{
    return home + QLatin1String("/.Vesknet/.vesk-update.lock");
}

UpdaterLock::Attempt UpdaterLock::acquire(const QString &home)
{
    const QString file = path(home);
    const QMutexLocker locker(&heldMutex);
    if (std::shared_ptr<UpdaterLock> lock = held.value(file).lock())
        return {lock, State::Taken, {}};
    if (!QDir().mkpath(home + QLatin1String("/.Vesknet")))
        return {nullptr, State::Failed, systemReason(errno)};
    const QByteArray name = QFile::encodeName(file);
    for (;;) {
        // A link in the lock's place is not followed: the lock never opens someone else's file.
        const int descriptor =
            ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (descriptor < 0)
            return {nullptr, State::Failed, systemReason(errno)};
        if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(descriptor);
            if (error == EWOULDBLOCK)
                return {nullptr, State::Busy, {}};
            return {nullptr, State::Failed, systemReason(error)};
        }
        if (namesOpenFile(name, descriptor)) {
            std::shared_ptr<UpdaterLock> lock(new UpdaterLock(descriptor, file));
            held.insert(file, lock);
            return {lock, State::Taken, {}};
        }
        // The holder before us removed the file between our opening and our locking it: the
        // lock we got is on a file no one else will look at. Take the one at the name now.
        ::close(descriptor);
    }
}

// The holder removes the file while it still holds the lock, so whoever locks a file that is
// still at the name is the only holder.
UpdaterLock::~UpdaterLock()
{
    const QMutexLocker locker(&heldMutex);
    ::unlink(QFile::encodeName(file).constData());
    ::close(descriptor);
}
