#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>

// Everything below a directory as a comparable value, cheap enough to take several times for
// every fuzz input: each entry's kind, permission bits and content (a symbolic link's target,
// never followed), by its path relative to the directory. Native paths, read with plain system
// calls.
class DirectoryState
{
public:
    using Entries = QMap<QByteArray, QByteArray>;

    // Entries whose relative path is listed in skip are left out, with everything below them.
    static Entries of(const QByteArray &dir, const QList<QByteArray> &skip = {});

    // The relative paths that one state has and the other lacks, or has otherwise.
    static QList<QByteArray> changed(const Entries &before, const Entries &after);
};
