/*
 * Carries out the installer's file operations with POSIX calls on native-encoded paths, reporting
 * failure as false and, where a text pointer is given, the system's reason. copy, linkOrCopy and
 * move place single entries; removeTree and removeContents delete through directory descriptors so
 * a link is never entered.
 */
#include "PackageFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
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
    // errorText may be null; then only false is reported.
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
    // readlink does not end the text with a NUL, so the buffer is cut to the returned length
    // before symlink reads it.
    destination.truncate(length);
    if (::symlink(destination.constData(), native(target).constData()) != 0)
        return failWith(errorText, errno);
    return true;
}

bool copyData(const QString &source, const QString &target, QString *errorText)
{
    QFile in(source);
    QFile out(target);
    // Any failure once target is open closes and removes it, so no partial copy stays.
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

// Everything in the open directory but the named entries, each looked at and opened relative to
// the directory itself, so that an entry swapped for a link meanwhile is not followed.
bool removeBelow(int directory, const QList<QByteArray> &keep = {})
{
    // fdopendir takes over the descriptor it gets and closedir closes it, so a duplicate is listed
    // and the caller still owns directory.
    const int listing = ::dup(directory);
    DIR *entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!entries) {
        if (listing >= 0)
            ::close(listing);
        return false;
    }
    bool removed = true;
    while (const dirent *entry = ::readdir(entries)) {
        const QByteArray name(entry->d_name);
        // keep applies only at this level: the recursive call passes none.
        if (name == "." || name == ".." || keep.contains(name))
            continue;
        struct stat status;
        if (::fstatat(directory, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished since listing counts as removed; any other error makes the
            // result false, but the rest is still removed.
            removed = removed && errno == ENOENT;
            continue;
        }
        if (S_ISDIR(status.st_mode)) {
            // O_NOFOLLOW refuses an entry that became a link since fstatat, so the recursion stays
            // inside this tree.
            const int child =
                ::openat(directory, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                removed = false;
                continue;
            }
            // The recursion runs first so the directory is empty when unlinkat removes it.
            removed = removeBelow(child) && removed;
            ::close(child);
        }
        if (::unlinkat(directory, entry->d_name, S_ISDIR(status.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
            errno != ENOENT)
            removed = false;
    }
    ::closedir(entries);
    return removed;
}

} // namespace

PackageFiles::Identity PackageFiles::identity(const QString &path)
{
    struct stat status;
    // lstat looks at the path itself, not a link's target; any failure yields an Identity with
    // exists false.
    if (::lstat(native(path).constData(), &status) != 0)
        return {};
    return {true, S_ISDIR(status.st_mode), quint64(status.st_dev), quint64(status.st_ino)};
}

bool PackageFiles::copy(const QString &source, const QString &target, QString *errorText)
{
    // Since identity uses lstat, even a dangling link at target fails the copy with EEXIST.
    if (identity(target).exists)
        return failWith(errorText, EEXIST);
    if (QFileInfo(source).isSymLink())
        return copyLink(source, target, errorText);
    return copyData(source, target, errorText);
}

bool PackageFiles::linkOrCopy(const QString &source, const QString &target, QString *errorText)
{
    // Flags 0 make linkat link a symbolic link itself, not what it points to.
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
    // RENAME_NOREPLACE makes the kernel fail with EEXIST when target exists, in the same step as
    // the rename.
    const unsigned flags = replace ? 0 : RENAME_NOREPLACE;
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), flags) == 0)
        return true;
    return failWith(errorText, errno);
}

bool PackageFiles::removeTree(const QString &path)
{
    const QByteArray name = native(path);
    struct stat status;
    if (::lstat(name.constData(), &status) != 0)
        return errno == ENOENT;
    // A link is not a directory under lstat, so it is unlinked and its target left alone; a path
    // already gone counts as removed.
    if (!S_ISDIR(status.st_mode))
        return ::unlink(name.constData()) == 0 || errno == ENOENT;
    return removeContents(path) && (::rmdir(name.constData()) == 0 || errno == ENOENT);
}

bool PackageFiles::removeContents(const QString &path, const QStringList &keep)
{
    // O_NOFOLLOW makes open fail when path is itself a link; a missing directory counts as already
    // empty.
    const int directory =
        ::open(native(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0)
        return errno == ENOENT;
    QList<QByteArray> kept;
    for (const QString &name : keep)
        kept.append(native(name));
    const bool removed = removeBelow(directory, kept);
    ::close(directory);
    return removed;
}

bool PackageFiles::writeAll(QFile &file, const char *data, qint64 size)
{
    qint64 written = 0;
    while (written < size) {
        const qint64 count = file.write(data + written, size - written);
        // A zero-length write counts as failure, since retrying it could loop forever.
        if (count <= 0)
            return false;
        written += count;
    }
    return true;
}

bool PackageFiles::syncFileSystem(const QString &path)
{
    // Any open file on the file system serves syncfs, and a read-only open works for a directory
    // too.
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
    // Walks up until a part exists, collecting the missing names: for "/opt/app/new/x" with only
    // "/opt/app" present, a link to "/srv/app", the result is "/srv/app/new/x".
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
    // The trailing "/" keeps a longer sibling out: "/opt/appx" is not within "/opt/app", while
    // "/opt/app/x" is.
    const QString prefix =
        cleanBase.endsWith(QLatin1Char('/')) ? cleanBase : cleanBase + QLatin1Char('/');
    return cleanPath.startsWith(prefix);
}
