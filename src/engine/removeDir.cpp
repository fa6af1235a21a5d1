#include "removeDir.h"

#include <QDir>
#include <QFileInfo>

void removeDir(const QString &path)
{
    const QFileInfo info(path);
    if (info.isSymLink()) {
        QFile::remove(path);
        return;
    }
    QDir dir(path);
    const QFileInfoList entries = dir.entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo &entry : entries) {
        if (entry.isDir() && !entry.isSymLink())
            removeDir(path + QLatin1Char('/') + entry.fileName());
        else
            dir.remove(entry.fileName());
    }
    dir.rmdir(path);
}
