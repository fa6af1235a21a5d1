#pragma once

#include <QString>
#include <QStringList>

// The directories in which a run stages its packages and keeps its backups and its journal,
// one on the file system of each installation root.
class StagingArea
{
public:
    // Creates the directory, private to its owner, with its backup directory; returns why that
    // failed, or nothing.
    static QString prepare(const QString &dir);
    // One sync for each file system that holds one of the directories.
    static void syncAll(const QStringList &dirs);
    // Removes the directories with everything in them; the journal in journalDir goes last, so
    // that an interrupted removal is still known at the next start.
    static void remove(const QStringList &dirs, const QString &journalDir);
};
