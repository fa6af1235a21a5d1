#pragma once

#include <QString>

// Each run downloads into a directory of its own, made unique and private to its owner when the
// run begins, in the shared temporary location: no other run, and no other user, can have
// planted anything in it or take it over, and the run removes it, and only it, at its end.
class DownloadDirectory
{
public:
    // Returns the new directory, with a trailing slash; one that does not exist when it could
    // not be made, so that the download then reports it.
    static QString create(const QString &tempLocation);

    static bool isSafe(const QString &path);
};
