/*
 * Checks relative package paths and component names, returning an empty text when a name passes
 * and a reason otherwise.
 */
#include "package/PackagePath.h"

#include <QStringList>

namespace {

bool hasControlCharacter(const QString &path)
{
    for (const QChar c : path) {
        // C0 controls and DEL count; characters from 0x80 up do not.
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    }
    return false;
}

} // namespace

QString PackagePath::problem(const QString &path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')))
        return QStringLiteral("%1: not a relative path").arg(path);
    QStringList segments = path.split(QLatin1Char('/'));
    // Only one trailing "/" is allowed: "dir/" passes, while "a//b" or "dir//" leave an empty
    // segment and are refused.
    if (path.endsWith(QLatin1Char('/')))
        segments.removeLast();
    if (segments.contains(QString()) || segments.contains(QStringLiteral("..")))
        return QStringLiteral("%1: not a plain relative path").arg(path);
    if (hasControlCharacter(path))
        return QStringLiteral("%1: holds a control character").arg(path);
    // The limit counts UTF-8 bytes, not characters.
    if (path.toUtf8().size() > MaxBytes)
        return QStringLiteral("%1: longer than %2 bytes").arg(path).arg(MaxBytes);
    return QString();
}

QString PackagePath::componentProblem(const QString &name)
{
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") ||
        name == QLatin1String("..") || hasControlCharacter(name))
        return QStringLiteral("\"%1\" cannot name a component").arg(name);
    return QString();
}

bool PackagePath::hasParentSegment(const QString &path)
{
    return path.split(QLatin1Char('/')).contains(QStringLiteral(".."));
}
