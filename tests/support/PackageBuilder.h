#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// Writes ZIP archives for tests with minizip's zip API: entries in the given order, stored or
// deflated, optionally with a wrong checksum.
class PackageBuilder
{
public:
    struct Entry
    {
        QByteArray name;
        QByteArray data;
        bool deflate = true;
        bool badCrc = false;
        bool utf8Name = false; // general purpose bit 11: the name is UTF-8, not Latin-1
    };

    PackageBuilder &add(const QByteArray &name, const QByteArray &data = {});
    PackageBuilder &addDirectory(const QByteArray &name);
    PackageBuilder &addCorrupt(const QByteArray &name, const QByteArray &data);
    // An entry whose name is flagged as UTF-8.
    PackageBuilder &addUtf8(const QString &name, const QByteArray &data = {});

    bool write(const QString &path) const;

    // A manifest in its plain shape: <package project name type> with one file element per
    // (path, name, action).
    static QByteArray manifest(const QByteArray &project, const QByteArray &name,
                               const QByteArray &type, const QList<QList<QByteArray>> &files);

private:
    QList<Entry> entries;
};
