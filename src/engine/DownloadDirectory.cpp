#include "DownloadDirectory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr QFile::Permissions OwnerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                         QFile::ReadUser | QFile::WriteUser | QFile::ExeUser;

bool createPrivate(const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    return ::mkdir(QFile::encodeName(path).constData(), 0700) == 0 || errno == EEXIST;
}

QString freshPrivateDirectory(const QString &tempLocation)
{
    QByteArray pattern = QFile::encodeName(tempLocation + QLatin1String("/vupdates-XXXXXX"));
    if (!::mkdtemp(pattern.data()))
        return QString();
    return QFile::decodeName(pattern) + QLatin1Char('/');
}

} // namespace

bool DownloadDirectory::isSafe(const QString &path)
{
    struct stat status;
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return false;
    return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid();
}

QString DownloadDirectory::prepare(const QString &tempLocation)
{
    const QString wanted = tempLocation + QLatin1String("/vupdates/");
    const QString bare = wanted.chopped(1);
    if (createPrivate(bare) && isSafe(bare)) {
        QFile::setPermissions(bare, OwnerOnly);
        return wanted;
    }
    const QString fallback = freshPrivateDirectory(tempLocation);
    return fallback.isEmpty() ? wanted : fallback;
}
