#pragma once

#include <QString>

// File operations of the installer that must be exact about what they touch.
class PackageFiles
{
public:
    // Copies source to a target that must not exist yet; the copy gets the source's permission
    // bits. A failed copy leaves no partial target. Unlike QFile::copy it does not sync every
    // file to disk, which makes large packages several times faster to install.
    static bool copy(const QString &source, const QString &target, QString *errorText = nullptr);

    // The path with every existing leading part resolved through symbolic links.
    static QString resolveExisting(const QString &absolutePath);

    // True when path is base itself or lies below it, compared by path components.
    static bool isWithin(const QString &path, const QString &base);

    // Puts a copy of backup at target, replacing the file there in one step; false, with
    // target untouched, when the copy cannot be made or target is a directory.
    static bool restore(const QString &backup, const QString &target);
};
