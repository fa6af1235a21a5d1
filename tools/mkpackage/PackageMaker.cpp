/*
 * Turns a Recipe into an update package. check validates the recipe and completes it, filling add
 * from payloadDir and refusing names the updater would reject or that collide with the manifest,
 * so it must run before build. build writes a ZIP of the payload files followed by a generated XML
 * manifest, then signs it when the recipe has a key. sign hashes the finished archive with BLAKE2b
 * and writes a signature whose trusted comment names the project, name, type, version and, for a
 * delta, its base. The path helpers give the layout below the packages directory, and
 * catalogueEntry builds the fields that offer the package.
 */
#include "PackageMaker.h"

#include "ArchiveWriter.h"
#include "EntryShare.h"
#include "PackagePath.h"

#include "Blake2bHash.h"
#include "PackageSignature.h"
#include "SecretKey.h"
#include "VersionNumber.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QXmlStreamWriter>

namespace {

// Lists every file below dir, hidden ones included, as paths relative to dir. Directories
// themselves are left out, and the sort gives the archive and its manifest a stable order.
QStringList filesBelow(const QString &dir)
{
    QStringList files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(dir).relativeFilePath(it.next());
    files.sort();
    return files;
}

// Splits at the last slash: "bin/tool" gives path "bin" and name "tool", while "readme" gives path
// "." and name "readme".
void splitPath(const QString &relative, QString &path, QString &name)
{
    const int slash = relative.lastIndexOf(QLatin1Char('/'));
    path = slash < 0 ? QStringLiteral(".") : relative.left(slash);
    name = relative.mid(slash + 1);
}

// Payload files go in first and the manifest last, under <name>.xml. This stops at the first file
// that cannot be opened or added.
bool addEntries(ArchiveWriter &archive, const PackageMaker::Recipe &recipe)
{
    for (const QString &relative : recipe.add) {
        QFile payload(recipe.payloadDir + QLatin1Char('/') + relative);
        if (!payload.open(QIODevice::ReadOnly) || !archive.add(relative, payload))
            return false;
    }
    return archive.add(recipe.name + QLatin1String(".xml"), PackageMaker::manifest(recipe));
}

} // namespace

// The names the updater accepts, and no other: the rule is the installer's own. Entries are
// written with UTF-8 names, flagged so.
bool PackageMaker::checkRelativePath(const QString &path, QString &error)
{
    // A trailing slash names a directory, which a package cannot carry as an entry.
    if (path.endsWith(QLatin1Char('/'))) {
        error = QStringLiteral("%1: not a file").arg(path);
        return false;
    }
    // An empty problem means the path is accepted.
    error = PackagePath::problem(path);
    return error.isEmpty();
}

// Lists the added files, then the removed ones, without hashes or a base, which is the manifest of
// a whole package.
QByteArray PackageMaker::manifest(const Recipe &recipe)
{
    QList<Element> elements;
    for (const QString &relative : recipe.add)
        elements.append({relative, QStringLiteral("add")});
    for (const QString &relative : recipe.remove)
        elements.append({relative, QStringLiteral("remove")});
    return manifest(recipe, elements);
}

QByteArray PackageMaker::manifest(const Recipe &recipe, const QList<Element> &elements,
                                  const QString &base)
{
    QByteArray text;
    QXmlStreamWriter writer(&text);
    writer.setAutoFormatting(true);
    writer.writeStartDocument();
    writer.writeStartElement(QStringLiteral("package"));
    writer.writeAttribute(QStringLiteral("project"), recipe.project);
    writer.writeAttribute(QStringLiteral("name"), recipe.name);
    writer.writeAttribute(QStringLiteral("type"), recipe.type);
    // Attributes left empty are omitted, so a whole package's manifest carries neither the base
    // nor any hashes.
    if (!base.isEmpty())
        writer.writeAttribute(QStringLiteral("base"), base);
    for (const Element &element : elements) {
        QString path;
        QString name;
        splitPath(element.relative, path, name);
        writer.writeEmptyElement(QStringLiteral("file"));
        writer.writeAttribute(QStringLiteral("path"), path);
        writer.writeAttribute(QStringLiteral("name"), name);
        writer.writeAttribute(QStringLiteral("action"), element.action);
        if (!element.baseHash.isEmpty())
            writer.writeAttribute(QStringLiteral("base-blake2b"), element.baseHash);
        if (!element.hash.isEmpty())
            writer.writeAttribute(QStringLiteral("blake2b"), element.hash);
    }
    writer.writeEndElement();
    writer.writeEndDocument();
    return text;
}

bool PackageMaker::sign(const Recipe &recipe, const QString &archive, const QString &signature,
                        const QString &base, QString &error)
{
    // An empty hash means the file could not be read, and ofFile has already set error.
    const QByteArray hash = Blake2bHash::ofFile(archive, &error);
    if (hash.isEmpty())
        return false;
    const QString comment = PackageSignature::trustedComment(recipe.project, recipe.name,
                                                             recipe.type, recipe.version, base);
    // Dereferences signingKey, so it may only be called with a key, as build does.
    const QByteArray text = recipe.signingKey->sign(hash, comment.toUtf8()).toFile();
    QFile file(signature);
    // A short write or a failed flush counts as a failure, so a partial signature is never
    // reported as written.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size() ||
        !file.flush()) {
        error = QStringLiteral("cannot write %1: %2").arg(signature, file.errorString());
        return false;
    }
    return true;
}

bool PackageMaker::check(Recipe &recipe, QString &error)
{
    if (recipe.type != QLatin1String("app") && recipe.type != QLatin1String("plugin")) {
        error = QStringLiteral("type must be app or plugin, not \"%1\"").arg(recipe.type);
        return false;
    }
    // Project and name become parts of file and directory names, so each must be a valid path
    // component.
    for (const QString &part : {recipe.project, recipe.name}) {
        error = PackagePath::componentProblem(part);
        if (!error.isEmpty())
            return false;
    }
    if (recipe.version.isEmpty()) {
        error = QStringLiteral("a version is needed");
        return false;
    }
    // The server and the updater could not order it against others.
    if (!VersionNumber::isValid(recipe.version)) {
        error = QStringLiteral("\"%1\" is not a version: numbers separated by dots, optionally "
                               "followed by \"-\" and a pre-release such as \"rc.1\"")
                    .arg(recipe.version);
        return false;
    }
    // The rollout share is checked only when one is given; empty means every client.
    if (!recipe.rollout.isEmpty() && !(error = EntryShare::problem(recipe.rollout)).isEmpty())
        return false;
    // An empty add list with a payload directory means the whole payload directory.
    if (recipe.add.isEmpty() && !recipe.payloadDir.isEmpty())
        recipe.add = filesBelow(recipe.payloadDir);
    if (recipe.add.isEmpty() && recipe.remove.isEmpty()) {
        error = QStringLiteral("the package would change nothing");
        return false;
    }
    const QString manifestName = recipe.name + QLatin1String(".xml");
    // Removed paths follow the same naming rule as added ones, because the updater resolves both
    // below the installation root.
    for (const QStringList *list : {&recipe.add, &recipe.remove}) {
        for (const QString &relative : *list) {
            if (!checkRelativePath(relative, error))
                return false;
        }
    }
    for (const QString &relative : std::as_const(recipe.add)) {
        // For example, a package named "tool" cannot also carry a root file "tool.xml", which
        // addEntries would write a second time as the manifest.
        if (relative == manifestName) {
            error = QStringLiteral("%1 is the name of the package's manifest").arg(relative);
            return false;
        }
        // Explicitly listed files must also exist as regular files below payloadDir.
        if (!QFileInfo(recipe.payloadDir + QLatin1Char('/') + relative).isFile()) {
            error = QStringLiteral("%1 is not a file below %2").arg(relative, recipe.payloadDir);
            return false;
        }
    }
    return true;
}

bool PackageMaker::build(const Recipe &recipe, const QString &archivePath,
                         const QString &signaturePath, QString &error)
{
    ArchiveWriter archive(archivePath);
    if (!archive.isOpen()) {
        error = QStringLiteral("cannot create %1").arg(archivePath);
        return false;
    }
    // close runs even when adding failed, so the archive is closed either way, and either failure
    // reports the same error.
    const bool added = addEntries(archive, recipe);
    if (!archive.close() || !added) {
        error = QStringLiteral("cannot write %1").arg(archivePath);
        return false;
    }
    // Without a key, the archive alone is the package and signaturePath is not written. The empty
    // base marks a whole package rather than a delta.
    return !recipe.signingKey || sign(recipe, archivePath, signaturePath, QString(), error);
}

QString PackageMaker::packagePath(const QString &name, const QString &version)
{
    // For example, name "tool" and version "1.2" give "tool/1.2/tool.zip".
    return QStringLiteral("%1/%2/%1.zip").arg(name, version);
}

QString PackageMaker::deltaPath(const QString &name, const QString &version, const QString &base)
{
    // For example, "tool/1.2/from-1.1/tool.zip" for a delta from 1.1.
    return QStringLiteral("%1/%2/from-%3/%1.zip").arg(name, version, base);
}

Catalogue::Entry PackageMaker::catalogueEntry(const Recipe &recipe)
{
    // A base URL without a trailing slash gets one, so "…/pkgs" and "…/pkgs/" both give
    // "…/pkgs/tool/1.2/tool.zip".
    QString base = recipe.baseUrl;
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    const auto flag = [](bool on) { return on ? QStringLiteral("true") : QStringLiteral("false"); };
    Catalogue::Entry entry;
    entry.project = recipe.project;
    entry.name = recipe.name;
    entry.type = recipe.type;
    entry.fields = {
        {QStringLiteral("version"), recipe.version},
        {QStringLiteral("description"), recipe.description},
        {QStringLiteral("copyrights"), recipe.copyrights},
        {QStringLiteral("author"), recipe.author},
        {QStringLiteral("webpage"), recipe.webpage},
        {QStringLiteral("email"), recipe.email},
        {QStringLiteral("changelog"), recipe.changelog},
        {QStringLiteral("link"), base + packagePath(recipe.name, recipe.version)},
        {QStringLiteral("critical"), flag(recipe.critical)},
        {QStringLiteral("timestamp"), QString::number(QDateTime::currentSecsSinceEpoch())},
        {QStringLiteral("signed"), flag(recipe.signingKey != nullptr)}};
    if (!recipe.rollout.isEmpty())
        entry.fields.insert(QStringLiteral("rollout"), recipe.rollout.trimmed());
    return entry;
}
