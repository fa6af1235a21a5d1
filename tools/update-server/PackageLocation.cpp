/*
 * Maps a catalogue link to a package file under packagesDir by dropping leading path segments one
 * at a time until the rest names a regular file.
 */
#include "PackageLocation.h"

#include <QFileInfo>
#include <QStringList>
#include <QUrl>

QString PackageLocation::find(const QString &link, const QString &packagesDir)
{
    const QStringList segments =
        QUrl(link).path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // Nothing outside the directory is ever looked at.
    if (segments.contains(QLatin1String("..")) || segments.contains(QLatin1String(".")))
        return QString();
    // For /files/pkg/a.zip this tries files/pkg/a.zip, then pkg/a.zip, then a.zip.
    for (qsizetype first = 0; first < segments.size(); ++first) {
        const QString candidate =
            packagesDir + QLatin1Char('/') + segments.mid(first).join(QLatin1Char('/'));
        if (QFileInfo(candidate).isFile())
            return candidate;
    }
    return QString();
}
