#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

// Everything below a directory, as a comparable value: each entry's kind, permission bits and
// content (a link's target for a symbolic link), by its path relative to the directory.
class TreeSnapshot
{
public:
    // Names at the top level listed in skip are left out.
    static QMap<QString, QByteArray> of(const QString &root, const QStringList &skip = {});

    // The first difference between two snapshots in words, or an empty text.
    static QString difference(const QMap<QString, QByteArray> &expected,
                              const QMap<QString, QByteArray> &actual);
};
