#include "PackageFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

bool PackageFiles::copy(const QString &source, const QString &target, QString *errorText)
{
    QFile in(source);
    QFile out(target);
    const auto fail = [&](const QFile &culprit) {
        if (errorText)
            *errorText = culprit.errorString();
        if (out.isOpen()) {
            out.close();
            out.remove();
        }
        return false;
    };
    if (!in.open(QIODevice::ReadOnly))
        return fail(in);
    if (QFileInfo(target).isSymLink() || QFileInfo::exists(target)) {
        if (errorText)
            *errorText = QStringLiteral("Destination file exists");
        return false;
    }
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return fail(out);
    char buffer[64 * 1024];
    for (;;) {
        const qint64 count = in.read(buffer, sizeof buffer);
        if (count < 0)
            return fail(in);
        if (count == 0)
            break;
        if (out.write(buffer, count) != count)
            return fail(out);
    }
    if (!out.flush())
        return fail(out);
    out.setPermissions(in.permissions());
    out.close();
    return true;
}

QString PackageFiles::resolveExisting(const QString &absolutePath)
{
    QString existing = QDir::cleanPath(absolutePath);
    QStringList missing;
    while (!QFileInfo::exists(existing) && existing != QLatin1String("/")) {
        missing.prepend(QFileInfo(existing).fileName());
        existing = QFileInfo(existing).absolutePath();
    }
    QString resolved = QFileInfo(existing).canonicalFilePath();
    for (const QString &part : missing)
        resolved += QLatin1Char('/') + part;
    return QDir::cleanPath(resolved);
}

bool PackageFiles::isWithin(const QString &path, const QString &base)
{
    const QString cleanBase = QDir::cleanPath(base);
    const QString cleanPath = QDir::cleanPath(path);
    if (cleanPath == cleanBase)
        return true;
    const QString prefix =
        cleanBase.endsWith(QLatin1Char('/')) ? cleanBase : cleanBase + QLatin1Char('/');
    return cleanPath.startsWith(prefix);
}

bool PackageFiles::restore(const QString &backup, const QString &target)
{
    const QString staged = target + QLatin1String(".vesk-restore");
    QFile::remove(staged);
    if (!copy(backup, staged))
        return false;
    if (std::rename(QFile::encodeName(staged).constData(), QFile::encodeName(target).constData()) !=
        0) {
        QFile::remove(staged);
        return false;
    }
    return true;
}
