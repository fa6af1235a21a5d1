#include "DownloadDirectory.h"

#include <QDir>
#include <QFile>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

bool DownloadDirectory::isSafe(const QString &path)
{
    struct stat status;
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return false;
    return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid();
}

QString DownloadDirectory::create(const QString &tempLocation)
{
    const QString pattern = tempLocation + QLatin1String("/vupdates-XXXXXX");
    QDir().mkpath(tempLocation);
    QByteArray name = QFile::encodeName(pattern);
    // mkdtemp makes the directory with mode 0700 under a name no one else can have taken.
    if (!::mkdtemp(name.data()))
        return pattern + QLatin1Char('/');
    return QFile::decodeName(name) + QLatin1Char('/');
}
