#pragma once

#include <QString>
#include <QStringList>

// Where other file systems are mounted, as the kernel lists them for this process. A rename
// never crosses one of them, so the installer keeps a staging directory at each one below an
// installation root that it changes files in.
class MountPoints
{
public:
    // The mount points strictly below dir (dir resolved through its links), deepest last.
    static QStringList below(const QString &dir);
    // The deepest of points that holds path, or an empty text.
    static QString holding(const QString &path, const QStringList &points);

    // The mount points of a mountinfo text (/proc/self/mountinfo), with its escapes decoded.
    static QStringList parse(const QByteArray &mountInfo);
};
