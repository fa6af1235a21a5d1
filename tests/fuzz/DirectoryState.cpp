/*
 * Records a directory tree as a sorted map from relative path to a text that gives each entry's
 * kind, permission bits, and content or link target; changed diffs two such maps. walk uses lstat,
 * so links are described but never followed, and it descends only into real directories. Because
 * QMap keeps its keys sorted, two snapshots compare equal whatever order readdir returns.
 */
#include "DirectoryState.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace {

QByteArray contentOf(const QByteArray &path)
{
    QByteArray content;
    // With O_NOFOLLOW, open fails instead of following the path if it has become a link since it
    // was checked with lstat.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return "unreadable";
    char buffer[16 * 1024];
    ssize_t count;
    while ((count = ::read(fd, buffer, sizeof buffer)) > 0)
        content.append(buffer, count);
    ::close(fd);
    // The loop ends at 0 on end of file and at a negative count on a read error; either failure is
    // recorded as text, so it still compares.
    return count < 0 ? QByteArray("unreadable") : content;
}

QByteArray describe(const QByteArray &path, const struct stat &status)
{
    // Keeps the permission, setuid, setgid and sticky bits in octal: mode 0644 gives "644".
    const QByteArray mode = QByteArray::number(status.st_mode & 07777, 8);
    if (S_ISLNK(status.st_mode)) {
        char target[PATH_MAX];
        const ssize_t length = ::readlink(path.constData(), target, sizeof target);
        // readlink does not terminate its output, so the returned length bounds the string.
        return "link -> " + (length < 0 ? QByteArray("?") : QByteArray(target, length));
    }
    if (S_ISDIR(status.st_mode))
        return "directory " + mode;
    if (!S_ISREG(status.st_mode))
        return "special " + QByteArray::number(status.st_mode, 8);
    return "file " + mode + ' ' + contentOf(path);
}

void walk(const QByteArray &dir, const QByteArray &relative, const QList<QByteArray> &skip,
          DirectoryState::Entries &entries)
{
    DIR *stream = ::opendir(dir.constData());
    if (!stream)
        return;
    while (const struct dirent *entry = ::readdir(stream)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        const QByteArray path = dir + '/' + name;
        // Top-level keys have no leading slash, for example "a/b".
        const QByteArray key = relative.isEmpty() ? name : relative + '/' + name;
        struct stat status;
        // skip is matched against the whole relative key. Entries that vanish before lstat are
        // left out.
        if (skip.contains(key) || ::lstat(path.constData(), &status) != 0)
            continue;
        entries.insert(key, describe(path, status));
        // Follows the lstat result, so a link to a directory is recorded but not entered.
        if (S_ISDIR(status.st_mode))
            walk(path, key, skip, entries);
    }
    ::closedir(stream);
}

} // namespace

DirectoryState::Entries DirectoryState::of(const QByteArray &dir, const QList<QByteArray> &skip)
{
    Entries entries;
    walk(dir, QByteArray(), skip, entries);
    return entries;
}

// Adds paths that were removed or whose text differs, then paths that are new. Each path appears
// at most once: first the sorted keys of before, then the sorted new keys.
QList<QByteArray> DirectoryState::changed(const Entries &before, const Entries &after)
{
    QList<QByteArray> paths;
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        const auto now = after.constFind(it.key());
        if (now == after.cend() || now.value() != it.value())
            paths.append(it.key());
    }
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        if (!before.contains(it.key()))
            paths.append(it.key());
    }
    return paths;
}
