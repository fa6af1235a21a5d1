#include "VeskUpdatePackage.h"

#include "ArchiveExtractor.h"
#include "DeltaStaging.h"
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
    if (PackageFailure failure = checkBase(manifest))
        return failure;
    workDirectory = workDir;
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
    for (const Manifest::File &element : manifest.files()) {
        QString target;
        if (PackageFailure outside =
                targetOf(element.path, element.name, resolvedRoot, resolvedStaging, target))
            return outside;
        FileChange change{target, QString()};
        bool changes = true;
        if (PackageFailure failure = changeOf(element, files, change, changes))
            return failure;
        if (!changes)
            continue; // backed up, never changed
        if (byTarget.contains(target)) {
            fileChanges[byTarget.value(target)] = change;
        } else {
            byTarget.insert(target, int(fileChanges.size()));
            fileChanges.append(change);
        }
    }
    return {};
}

// What one element does to its target: change.staged becomes the new file, and stays empty
// when the target goes; changes is false when the target stays as it is.
PackageFailure VeskUpdatePackage::changeOf(const Manifest::File &element, const QString &files,
                                           FileChange &change, bool &changes)
{
    const QString &action = element.action;
    const bool patches = action == QLatin1String("patch");
    if ((patches || action == QLatin1String("keep")) && deltaBase.isEmpty())
        return {QT_TRANSLATE_NOOP("translation",
                                  "The package patches %1, but it is not a delta package."),
                {change.target}};
    // A kept file whose mode the whole package would change is copied and replaced like any
    // other, so that the delta leaves what the whole package leaves.
    if (action == QLatin1String("keep") &&
        (!permissions || QFileInfo(change.target).permissions() == permissions)) {
        changes = false;
        return DeltaStaging::keep(change.target, element.hash);
    }
    if (action == QLatin1String("remove") ||
        (action == QLatin1String("add") && element.name.startsWith(identityPrefix())))
        return {};
    if (action == QLatin1String("keep")) {
        PackageFailure failure = newStagedFile(change.staged);
        if (!failure)
            failure = DeltaStaging::keep(change.target, element.hash, change.staged);
        if (!failure)
            QFile::setPermissions(change.staged, permissions);
        return failure;
    }
    if (action != QLatin1String("add") && !patches) {
        changes = false;
        return {};
    }
    // The payload lies where the target lies below the root, cleaned alike.
    const QString payload =
        files + QLatin1Char('/') + QDir(QDir::cleanPath(root)).relativeFilePath(change.target);
    if (!isRegularFile(payload))
        return {QT_TRANSLATE_NOOP("translation", "Cannot copy file %1 to %2!"),
                {payload, change.target}};
    change.staged = payload;
    if (patches) {
        PackageFailure failure = newStagedFile(change.staged);
        if (!failure)
            failure = DeltaStaging::patch(change.target, payload, element.baseHash, element.hash,
                                          change.staged);
        if (failure)
            return failure;
    }
    if (permissions)
        QFile::setPermissions(change.staged, permissions);
    return {};
}

// A new name for a file a delta package makes, beside the extracted entries, where no entry's
// name can reach.
PackageFailure VeskUpdatePackage::newStagedFile(QString &staged)
{
    const QString made = workDirectory + QLatin1String("/patched");
    if (!QDir().mkpath(made))
        return PackageFailure::cannotCreate(made, errno);
    staged = made + QLatin1Char('/') + QString::number(patchedFiles++);
    return {};
}

// A delta package names the version it installs over, and only a delta package may.
PackageFailure VeskUpdatePackage::checkBase(const Manifest &manifest) const
{
    const QStringList &bases = manifest.bases();
    if (deltaBase.isEmpty() && !bases.isEmpty())
        return {QT_TRANSLATE_NOOP("translation", "The package is a delta package from version "
                                                 "%1, offered as a whole package."),
                {bases.first()}};
    if (!deltaBase.isEmpty() && (bases.isEmpty() || bases.count(deltaBase) != bases.size()))
        return PackageFailure::deltaUnusable(
            QT_TRANSLATE_NOOP("translation", "The package is not a delta package from version %1."),
            {deltaBase});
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
