/*
 * Turns a directory tree into a map from relative path to a byte description of each entry, so two
 * trees can be compared as plain values. of() walks every entry below the root, hidden ones
 * included, and describe() gives each one's kind, octal permission bits and contents or link
 * target. difference() then walks two such maps in path order and reports the first mismatch it
 * finds.
 */
#include "TreeSnapshot.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace {

QByteArray describe(const QFileInfo &info)
{
    struct stat status;
    // lstat rather than stat, so a symbolic link is described by its own target and not by what it
    // points to; a path that lstat cannot reach is described as "vanished".
    if (::lstat(QFile::encodeName(info.filePath()).constData(), &status) != 0)
        return "vanished";
    // Only the permission bits, written in octal: a st_mode of 0100644 gives "644".
    const QByteArray mode = QByteArray::number(status.st_mode & 07777, 8);
    if (S_ISLNK(status.st_mode))
        return "link -> " + QFile::encodeName(info.symLinkTarget());
    if (S_ISDIR(status.st_mode))
        return "directory " + mode;
    QFile file(info.filePath());
    file.open(QIODevice::ReadOnly);
    return "file " + mode + ' ' + file.readAll();
}

} // namespace

QMap<QString, QByteArray> TreeSnapshot::of(const QString &root, const QStringList &skip)
{
    QMap<QString, QByteArray> entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        // Cuts off the root and the slash after it: root /tmp/w and entry /tmp/w/www/a.zip give
        // "www/a.zip".
        const QString relative = it.filePath().mid(root.size() + 1);
        // The check is on the first path component only, so skipping a top-level name also drops
        // everything below it.
        if (skip.contains(relative.section(QLatin1Char('/'), 0, 0)))
            continue;
        entries.insert(relative, describe(it.fileInfo()));
    }
    return entries;
}

QString TreeSnapshot::difference(const QMap<QString, QByteArray> &expected,
                                 const QMap<QString, QByteArray> &actual)
{
    // Expected keys are checked first, in key order, so a missing or changed entry is reported
    // before any added one; both descriptions are cut to 60 bytes for the message, the actual one
    // first.
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        if (!actual.contains(it.key()))
            return QStringLiteral("missing: ") + it.key();
        if (actual.value(it.key()) != it.value())
            return QStringLiteral("changed: %1 (%2 instead of %3)")
                .arg(it.key(), QString::fromUtf8(actual.value(it.key()).left(60)),
                     QString::fromUtf8(it.value().left(60)));
    }
    for (auto it = actual.cbegin(); it != actual.cend(); ++it) {
        if (!expected.contains(it.key()))
            return QStringLiteral("added: ") + it.key();
    }
    return QString();
}
