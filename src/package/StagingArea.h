#pragma once

#include <QString>
#include <QStringList>

// The directories in which a run stages its packages and keeps its backups and its journal,
// one on each file system that the run changes. The updater empties and removes them, so it
// works only on a directory that is its user's own and not a link to somewhere else.
class StagingArea
{
public:
    // The staging directory for a root, as the parent directory that holds it:
    // "<dir>/.vesk-update".
    static QString inside(const QString &dir);

    // True when nothing is at dir, or a real directory of this user: the updater may create,
    // fill and empty it.
    static bool isUsable(const QString &dir);
    // The first of dirs that the updater must not touch, or an empty text.
    static QString firstUnusable(const QStringList &dirs);

    // Creates the directory, private to its owner, with its backup directory; returns why that
    // failed, or nothing.
    static QString prepare(const QString &dir);
    // One sync for each file system that holds one of the directories.
    static void syncAll(const QStringList &dirs);
    // Removes the directories with everything in them; the journal in journalDir goes last, so
    // that an interrupted removal is still known at the next start. A directory that is not
    // usable is left alone.
    static void remove(const QStringList &dirs, const QString &journalDir);
};
