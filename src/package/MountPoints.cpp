/*
 * Finds the mount points below a directory from this process's mountinfo table and picks the
 * deepest one holding a path; below reads the table through parse, and holding works on the list
 * below returns.
 */
#include "MountPoints.h"

#include "PackageFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace {

// The kernel writes a blank, a tab, a line break and a backslash in a path as \040, \011, \012
// and \134.
QByteArray unescaped(const QByteArray &field)
{
    QByteArray out;
    // An escape is taken only when three characters follow the backslash and read as an octal
    // number under 256: "\040" becomes 32, a blank.
    for (qsizetype i = 0; i < field.size(); ++i) {
        bool ok = false;
        const int value =
            field.at(i) == '\\' && i + 3 < field.size() ? field.mid(i + 1, 3).toInt(&ok, 8) : 0;
        if (ok && value < 256) {
            out.append(char(value));
            i += 3;
        } else {
            out.append(field.at(i));
        }
    }
    return out;
}

} // namespace

QStringList MountPoints::parse(const QByteArray &mountInfo)
{
    QStringList points;
    const QList<QByteArray> lines = mountInfo.split('\n');
    for (const QByteArray &line : lines) {
        // id, parent id, major:minor, root within its file system, mount point, ...
        const QList<QByteArray> fields = line.split(' ');
        // The mount point is the fifth field; a shorter line, such as the empty one after the
        // final line break, is skipped.
        if (fields.size() > 4)
            points.append(QFile::decodeName(unescaped(fields.at(4))));
    }
    return points;
}

QStringList MountPoints::below(const QString &dir)
{
    const QString resolved = QFileInfo(dir).canonicalFilePath();
    QStringList found;
    // A directory that cannot be resolved has nothing below it.
    if (resolved.isEmpty())
        return found;
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly))
        return found;
    const QStringList points = parse(table.readAll());
    for (const QString &point : points) {
        const QString clean = QDir::cleanPath(point);
        if (clean != resolved && PackageFiles::isWithin(clean, resolved) && !found.contains(clean))
            found.append(clean);
    }
    // A mount point below another has a longer path, so sorting by length puts each after those
    // holding it.
    std::sort(found.begin(), found.end(),
              [](const QString &a, const QString &b) { return a.size() < b.size(); });
    return found;
}

QString MountPoints::holding(const QString &path, const QStringList &points)
{
    QString deepest;
    for (const QString &point : points) {
        // The longest point containing path is the deepest: with "/opt/a" and "/opt/a/b", path
        // "/opt/a/b/c" gives "/opt/a/b".
        if (PackageFiles::isWithin(path, point) && point.size() > deepest.size())
            deepest = point;
    }
    return deepest;
}
