#pragma once

#include <QString>

// The download directory lives in the shared temporary location under a fixed name, so another
// user may have created it first or planted links in it. It is only used when it is a real
// directory owned by us; it is then restricted to its owner. Otherwise a fresh private
// directory takes its place.
class DownloadDirectory
{
public:
    // Returns the directory to use, with a trailing slash.
    static QString prepare(const QString &tempLocation);

    static bool isSafe(const QString &path);
};
