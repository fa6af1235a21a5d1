#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Files that a web server or the update server may read at any moment, and that a power cut
// must not leave half written: each is complete and synced under a partial name before it gets
// its final name in one step, and a name that exists is never taken over.
class DurableFile
{
public:
    // The partial name of a final path: a hidden file beside it, which neither the update
    // server nor a listing of published files takes for one.
    static QString partialName(const QString &final);

    // Syncs the partial file and gives it the final name, which must not exist yet.
    static bool putInPlace(const QString &partial, const QString &final, QString &error);
    // Writes data under the partial name and puts it in place.
    static bool write(const QString &final, const QByteArray &data, QString &error);
    // Moves a file to another name in one step, never over an existing file, and syncs both
    // directories.
    static bool move(const QString &from, const QString &to, QString &error);
    // Removes a file for good, as far as a sync of its directory goes.
    static bool remove(const QString &path, QString &error);
    // Creates the missing directories of a path, each synced into its parent, and appends them
    // to made, outermost first, so that a failure can take them away again.
    static bool makePath(const QString &path, QStringList &made, QString &error);
};
