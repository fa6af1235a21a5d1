#include "PackageFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

bool failWith(QString *errorText, int error)
{
    if (errorText)
        *errorText = QString::fromLocal8Bit(std::strerror(error));
    return false;
}

bool copyLink(const QString &source, const QString &target, QString *errorText)
{
    QByteArray destination(PATH_MAX, '\0');
    const ssize_t length =
        ::readlink(native(source).constData(), destination.data(), size_t(destination.size()));
    if (length < 0)
        return failWith(errorText, errno);
    destination.truncate(length);
    if (::symlink(destination.constData(), native(target).constData()) != 0)
        return failWith(errorText, errno);
    return true;
}

bool copyData(const QString &source, const QString &target, QString *errorText)
{
    QFile in(source);
    QFile out(target);
    const auto fail = [&](const QFile &culprit) {
        if (errorText)
            *errorText = culprit.errorString();
        if (out.isOpen()) {
            out.close();
            out.remove();
        }
        return false;
    };
    if (!in.open(QIODevice::ReadOnly))
        return fail(in);
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return fail(out);
    char buffer[64 * 1024];
    for (;;) {
        const qint64 count = in.read(buffer, sizeof buffer);
        if (count < 0)
            return fail(in);
        if (count == 0)
            break;
        if (out.write(buffer, count) != count)
            return fail(out);
    }
    if (!out.flush())
        return fail(out);
    out.setPermissions(in.permissions());
    out.close();
    return true;
}

} // namespace

PackageFiles::Identity PackageFiles::identity(const QString &path)
{
    struct stat status;
    if (::lstat(native(path).constData(), &status) != 0)
        return {};
    return {true, S_ISDIR(status.st_mode), quint64(status.st_dev), quint64(status.st_ino)};
}

bool PackageFiles::copy(const QString &source, const QString &target, QString *errorText)
{
    if (identity(target).exists)
        return failWith(errorText, EEXIST);
    if (QFileInfo(source).isSymLink())
        return copyLink(source, target, errorText);
    return copyData(source, target, errorText);
}

bool PackageFiles::linkOrCopy(const QString &source, const QString &target, QString *errorText)
{
    if (::linkat(AT_FDCWD, native(source).constData(), AT_FDCWD, native(target).constData(), 0) ==
        0)
        return true;
    // File systems without hard links, and links that would cross a mount point.
    if (errno == EPERM || errno == EXDEV || errno == EOPNOTSUPP || errno == EMLINK)
        return copy(source, target, errorText);
    return failWith(errorText, errno);
}

bool PackageFiles::move(const QString &source, const QString &target, bool replace,
                        QString *errorText)
{
    const QByteArray from = native(source);
    const QByteArray to = native(target);
    const unsigned flags = replace ? 0 : RENAME_NOREPLACE;
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), flags) == 0)
        return true;
    if (errno != EXDEV)
        return failWith(errorText, errno);
    const QString beside = target + QLatin1String(".vesk-new");
    QFile::remove(beside);
    if (!copy(source, beside, errorText))
        return false;
    if (::renameat2(AT_FDCWD, native(beside).constData(), AT_FDCWD, to.constData(), flags) != 0) {
        const int error = errno;
        QFile::remove(beside);
        return failWith(errorText, error);
    }
    ::unlink(from.constData());
    return true;
}

bool PackageFiles::writeAll(QFile &file, const char *data, qint64 size)
{
    qint64 written = 0;
    while (written < size) {
        const qint64 count = file.write(data + written, size - written);
        if (count <= 0)
            return false;
        written += count;
    }
    return true;
}

bool PackageFiles::syncFileSystem(const QString &path)
{
    const int fd = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::syncfs(fd) == 0;
    ::close(fd);
    return synced;
}

QString PackageFiles::resolveExisting(const QString &absolutePath)
{
    QString existing = QDir::cleanPath(absolutePath);
    QStringList missing;
    while (!QFileInfo::exists(existing) && existing != QLatin1String("/")) {
        missing.prepend(QFileInfo(existing).fileName());
        existing = QFileInfo(existing).absolutePath();
    }
    QString resolved = QFileInfo(existing).canonicalFilePath();
    for (const QString &part : missing)
        resolved += QLatin1Char('/') + part;
    return QDir::cleanPath(resolved);
}

bool PackageFiles::isWithin(const QString &path, const QString &base)
{
    const QString cleanBase = QDir::cleanPath(base);
    const QString cleanPath = QDir::cleanPath(path);
    if (cleanPath == cleanBase)
        return true;
    const QString prefix =
        cleanBase.endsWith(QLatin1Char('/')) ? cleanBase : cleanBase + QLatin1Char('/');
    return cleanPath.startsWith(prefix);
}
