/*
 * readBase must run before build. It extracts the base package into a temporary directory owned by
 * the maker and records which of its files the base installed. build then walks the recipe's added
 * files and asks decide whether each is kept, patched or carried whole. It writes the patches and
 * whole files into the archive, appends the recipe's removals and a manifest naming the base, and
 * signs when the recipe has a key. decide hashes files with Blake2bHash, reads them with readWhole
 * and weighs the sizes of DeltaPatch results.
 */
#include "DeltaMaker.h"

#include "ArchiveWriter.h"

#include "ArchiveExtractor.h"
#include "ArchiveFile.h"
#include "Blake2bHash.h"
#include "DeltaPatch.h"
#include "Manifest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

bool readWhole(const QString &path, QByteArray &data, QString &error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    data = file.readAll();
    // A short read leaves data smaller than the file, and comparing the sizes catches what readAll
    // does not report.
    if (data.size() != file.size()) {
        error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace

DeltaMaker::DeltaMaker(const PackageMaker::Recipe &recipe, const QString &base)
    : recipe(recipe), baseVersion(base)
{
}

DeltaMaker::~DeltaMaker() = default;

bool DeltaMaker::readBase(const QString &baseArchive, QString &error)
{
    QString reason;
    const ArchiveFile archive = ArchiveFile::open(baseArchive, &reason);
    if (!archive.isOpen()) {
        error = QStringLiteral("no package of %1 %2 to make a delta from: %3: %4")
                    .arg(recipe.name, baseVersion, baseArchive, reason);
        return false;
    }
    extracted = std::make_unique<QTemporaryDir>();
    if (!extracted->isValid()) {
        error =
            QStringLiteral("cannot make a temporary directory: %1").arg(extracted->errorString());
        return false;
    }
    QStringList entries;
    if (const PackageFailure failure =
            ArchiveExtractor(archive).extractTo(extracted->path(), entries)) {
        error = QStringLiteral("%1: %2").arg(baseArchive, failure.message());
        return false;
    }
    QFile file(extracted->filePath(recipe.name + QLatin1String(".xml")));
    Manifest manifest;
    if (!file.open(QIODevice::ReadOnly) || !manifest.read(file) ||
        manifest.mismatch({recipe.project, recipe.name, recipe.type}) ||
        !manifest.bases().isEmpty()) {
        error = QStringLiteral("%1 is not a whole package of %2 %3 (%4)")
                    .arg(baseArchive, recipe.name, recipe.type, recipe.project);
        return false;
    }
    // The last element on a file decides whether the base installed it.
    for (const Manifest::File &element : manifest.files()) {
        // cleanPath folds "bin/../lib/x" to "lib/x". A path that still leaves the root, such as
        // "../x", or an absolute one, is never taken as installed.
        const QString relative = QDir::cleanPath(element.path + QLatin1Char('/') + element.name);
        if (element.action == QLatin1String("add") && QDir::isRelativePath(relative) &&
            relative != QLatin1String("..") && !relative.startsWith(QLatin1String("../")))
            baseFiles.insert(relative, extracted->filePath(relative));
        else
            baseFiles.remove(relative);
    }
    return true;
}

// A file the base installed as it is now is kept; one that changed is patched, unless either
// version is too large to patch or the patch would save less than a quarter of what the file
// costs compressed on its own: then, as every other file, it is carried whole.
bool DeltaMaker::decide(const QString &relative, PackageMaker::Element &element, QByteArray &patch,
                        QString &error) const
{
    element = {relative, QStringLiteral("add")};
    patch.clear();
    const QString basePath = baseFiles.value(relative);
    const QString newPath = recipe.payloadDir + QLatin1Char('/') + relative;
    // With no base file to compare against, the default add stands.
    if (basePath.isEmpty() || !QFileInfo(basePath).isFile())
        return true;
    const QByteArray newHash = Blake2bHash::ofFile(newPath, &error);
    const QByteArray baseHash = Blake2bHash::ofFile(basePath, &error);
    // An empty hash means it could not be computed, and the reason is left in error.
    if (newHash.isEmpty() || baseHash.isEmpty())
        return false;
    if (newHash == baseHash) {
        element.action = QStringLiteral("keep");
        element.hash = QString::fromLatin1(newHash.toHex());
        return true;
    }
    if (QFileInfo(newPath).size() > DeltaPatch::MaxFileSize ||
        QFileInfo(basePath).size() > DeltaPatch::MaxFileSize)
        return true;
    QByteArray base;
    QByteArray result;
    if (!readWhole(basePath, base, error) || !readWhole(newPath, result, error))
        return false;
    patch = DeltaPatch::make(base, result);
    const QByteArray alone = DeltaPatch::make(QByteArray(), result);
    // The patch stays only when it is at most three quarters of alone, the new file patched
    // against nothing. With alone at 1000 bytes, a 750-byte patch is kept, but a 760-byte one is
    // not, since 3040 > 3000. When alone is empty, only the empty-patch check applies.
    if (patch.isEmpty() || (!alone.isEmpty() && patch.size() * 4 > alone.size() * 3)) {
        patch.clear();
        return true;
    }
    element.action = QStringLiteral("patch");
    element.baseHash = QString::fromLatin1(baseHash.toHex());
    element.hash = QString::fromLatin1(newHash.toHex());
    return true;
}

bool DeltaMaker::build(const QString &archivePath, const QString &signaturePath, QString &error)
{
    ArchiveWriter archive(archivePath);
    if (!archive.isOpen()) {
        error = QStringLiteral("cannot create %1").arg(archivePath);
        return false;
    }
    QList<PackageMaker::Element> elements;
    bool written = true;
    for (const QString &relative : recipe.add) {
        PackageMaker::Element element;
        QByteArray patch;
        // Returning here abandons the archive, and its destructor still closes the zip handle.
        if (!decide(relative, element, patch, error))
            return false;
        // A keep writes nothing into the archive; only the manifest records it, with its hash.
        if (element.action == QLatin1String("add")) {
            QFile payload(recipe.payloadDir + QLatin1Char('/') + relative);
            written =
                written && payload.open(QIODevice::ReadOnly) && archive.add(relative, payload);
        } else if (element.action == QLatin1String("patch")) {
            // A patch is compressed already.
            written = written && archive.add(relative, patch, false);
        }
        elements.append(element);
    }
    for (const QString &relative : recipe.remove)
        elements.append({relative, QStringLiteral("remove")});
    // The manifest comes last, once every element is known, and it is compressed as usual.
    written = written && archive.add(recipe.name + QLatin1String(".xml"),
                                     PackageMaker::manifest(recipe, elements, baseVersion));
    // close is evaluated first, so the archive is finished even when a write failed.
    if (!archive.close() || !written) {
        error = QStringLiteral("cannot write %1").arg(archivePath);
        return false;
    }
    return !recipe.signingKey ||
           PackageMaker::sign(recipe, archivePath, signaturePath, baseVersion, error);
}
