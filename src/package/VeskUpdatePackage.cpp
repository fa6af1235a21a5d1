#include "VeskUpdatePackage.h"

#include "ArchiveExtractor.h"
#include "Manifest.h"
#include "PackageFiles.h"
#include "PackagePath.h"

#include "Update.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QUrl>

#include <cerrno>

namespace {

bool isRegularFile(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && !info.isSymLink();
}

} // namespace

VeskUpdatePackage::VeskUpdatePackage(const Update *update, const QString &root)
    : update(update), root(root), name(update->getName())
{
    const QString &type = update->getType();
    if (type == QLatin1String("app"))
        refused = root.isEmpty() || !QFile::exists(root + QLatin1String("/vesk"));
    else
        // Without an installation root every path would be taken from the file system root.
        refused = type != QLatin1String("plugin") || root.isEmpty();
    if (!refused)
        permissions = QFileInfo(root).permissions();
}

QString VeskUpdatePackage::manifestNameOf(const QString &link)
{
    QString base = QFileInfo(QUrl(link).path()).fileName();
    base.chop(4);
    return base + QLatin1String(".xml");
}

PackageFailure VeskUpdatePackage::stage(const ArchiveFile &archive, const QString &workDir,
                                        const QString &staging, const Progress &progress)
{
    // The component name becomes a directory name below the staging directory.
    if (refused || !PackagePath::componentProblem(name).isEmpty())
        return {QT_TRANSLATE_NOOP("translation", "Cannot run update!"), {}};
    const QString files = workDir + QLatin1String("/files");
    if (!QDir().mkpath(files))
        return PackageFailure::cannotCreate(files, errno);
    const ArchiveExtractor extractor(archive);
    const qint64 size = extractor.declaredSize();
    QStringList fileEntries;
    PackageFailure failure = extractor.extractTo(files, fileEntries, [&](qint64 written) {
        if (progress && size > 0)
            progress(qMin(1.0, double(written) / double(size)));
    });
    if (failure)
        return failure;
    const QString logExcluded = name + QLatin1String(".xml");
    for (const QString &entry : std::as_const(fileEntries)) {
        if (entry != logExcluded)
            entries.append(QLatin1String(" - ") + entry);
    }
    QFile file(files + QLatin1Char('/') + manifestNameOf(update->getLink()));
    Manifest manifest;
    if (!file.open(QIODevice::ReadOnly) || !manifest.read(file))
        return {QT_TRANSLATE_NOOP("translation", "Update manifest %1 is missing or damaged!"),
                {file.fileName()}};
    if (const char *mismatch =
            manifest.mismatch({update->getProject(), update->getName(), update->getType()}))
        return {mismatch, {}};
    return resolve(manifest, files, staging);
}

// Every element is checked, and the last word on each target kept: a file named twice ends as
// the later element leaves it.
PackageFailure VeskUpdatePackage::resolve(const Manifest &manifest, const QString &files,
                                          const QString &staging)
{
    QHash<QString, int> byTarget;
    const QString resolvedRoot = PackageFiles::resolveExisting(root);
    const QString resolvedStaging = PackageFiles::resolveExisting(staging);
    const QString prefix = identityPrefix();
    for (const Manifest::File &element : manifest.files()) {
        QString target;
        if (PackageFailure outside =
                targetOf(element.path, element.name, resolvedRoot, resolvedStaging, target))
            return outside;
        FileChange change{target, QString()};
        if (element.action == QLatin1String("add") && !element.name.startsWith(prefix)) {
            // The payload lies where the target lies below the root, cleaned alike.
            change.staged =
                files + QLatin1Char('/') + QDir(QDir::cleanPath(root)).relativeFilePath(target);
            if (!isRegularFile(change.staged))
                return {QT_TRANSLATE_NOOP("translation", "Cannot copy file %1 to %2!"),
                        {change.staged, target}};
            if (permissions)
                QFile::setPermissions(change.staged, permissions);
        } else if (element.action != QLatin1String("add") &&
                   element.action != QLatin1String("remove")) {
            continue; // backed up, never changed
        }
        if (byTarget.contains(target)) {
            fileChanges[byTarget.value(target)] = change;
        } else {
            byTarget.insert(target, int(fileChanges.size()));
            fileChanges.append(change);
        }
    }
    return {};
}

// The path is cleaned before it is used, so a ".." that stays below the root names the place
// it cleans to, and one that climbs out of the root fails; a directory that links out of the
// root would carry the target out of it. The run's own staging directory may lie inside the
// root, and no package reaches it.
// resolvedRoot and resolvedStaging are the root and the staging directory through their links.
PackageFailure VeskUpdatePackage::targetOf(const QString &path, const QString &fileName,
                                           const QString &resolvedRoot,
                                           const QString &resolvedStaging, QString &target) const
{
    const QString named = path + QLatin1Char('/') + fileName;
    target = QDir::cleanPath(QFileInfo(root + QLatin1Char('/') + named).absoluteFilePath());
    if (!isInsideRoot(target, resolvedRoot) || target == QDir::cleanPath(root) ||
        PackageFiles::isWithin(PackageFiles::resolveExisting(target), resolvedStaging))
        return {
            QT_TRANSLATE_NOOP("translation", "Cannot install %1 outside the installation root %2!"),
            {named, root}};
    return {};
}

QString VeskUpdatePackage::identityPrefix() const
{
    return QStringLiteral("%1_%2_%3")
        .arg(update->getProject(), update->getName(), update->getType());
}

// Compared by path components, and through any symbolic link on the way: a directory that
// links out of the root does not make its contents part of it.
bool VeskUpdatePackage::isInsideRoot(const QString &target, const QString &resolvedRoot) const
{
    if (!PackageFiles::isWithin(target, root))
        return false;
    const QFileInfo info(target);
    const QString resolved =
        PackageFiles::resolveExisting(info.absolutePath()) + QLatin1Char('/') + info.fileName();
    return PackageFiles::isWithin(resolved, resolvedRoot);
}
