#pragma once

#include <QString>
#include <QStringList>

class QFile;

// File operations of the installer that must be exact about what they touch. Symbolic links are
// never followed: a link is moved, linked or copied as the link it is. Failures leave the
// target as it was and give the system's reason.
class PackageFiles
{
public:
    // What lstat tells of a path; exists is false when it names nothing.
    struct Identity
    {
        bool exists = false;
        bool isDirectory = false;
        quint64 device = 0;
        quint64 inode = 0;
    };
    static Identity identity(const QString &path);

    // Copies source to a target that must not exist yet; the copy gets the source's permission
    // bits, and a link is copied as a link. A failed copy leaves no partial target. Unlike
    // QFile::copy it does not sync every file to disk.
    static bool copy(const QString &source, const QString &target, QString *errorText = nullptr);

    // A second name for source (a hard link), costing no room; where the file system cannot
    // link, a copy.
    static bool linkOrCopy(const QString &source, const QString &target, QString *errorText);

    // Moves source to target in one step (a rename). replace allows an existing target to be
    // replaced; otherwise an existing target fails the move. Source and target must lie on one
    // file system: a move between two fails, since it could not be one step.
    static bool move(const QString &source, const QString &target, bool replace,
                     QString *errorText);

    // Removes path with everything below it. Nothing is reached through a symbolic link: a link,
    // at path or below it, is removed as the link it is. False when anything stayed.
    static bool removeTree(const QString &path);
    // Removes everything below the directory path but the entries named in keep.
    static bool removeContents(const QString &path, const QStringList &keep = {});

    // Writes all of data, retrying short writes, so that when the disk is full the file's error
    // tells why.
    static bool writeAll(QFile &file, const char *data, qint64 size);

    // Makes everything written to the file system that holds path durable (one syncfs).
    static bool syncFileSystem(const QString &path);

    // The path with every existing leading part resolved through symbolic links.
    static QString resolveExisting(const QString &absolutePath);

    // True when path is base itself or lies below it, compared by path components.
    static bool isWithin(const QString &path, const QString &base);
};
