#include "PackageMaker.h"

#include "EntryShare.h"
#include "PackagePath.h"

#include "Blake2bHash.h"
#include "PackageSignature.h"
#include "SecretKey.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QXmlStreamWriter>

#include <cstdio>

#include <zip.h>
#include <zlib.h>

namespace {

// General purpose bit 11 of a ZIP entry: its name is UTF-8.
constexpr uLong Utf8NameFlag = 1u << 11;

QStringList filesBelow(const QString &dir)
{
    QStringList files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(dir).relativeFilePath(it.next());
    files.sort();
    return files;
}

void splitPath(const QString &relative, QString &path, QString &name)
{
    const int slash = relative.lastIndexOf(QLatin1Char('/'));
    path = slash < 0 ? QStringLiteral(".") : relative.left(slash);
    name = relative.mid(slash + 1);
}

// Streams the source into a new entry, so that a large payload never sits in memory whole.
bool addEntry(zipFile zip, const QByteArray &name, QIODevice &source)
{
    zip_fileinfo info = {};
    const QDateTime now = QDateTime::currentDateTime();
    info.tmz_date.tm_sec = uInt(now.time().second());
    info.tmz_date.tm_min = uInt(now.time().minute());
    info.tmz_date.tm_hour = uInt(now.time().hour());
    info.tmz_date.tm_mday = uInt(now.date().day());
    info.tmz_date.tm_mon = uInt(now.date().month() - 1);
    info.tmz_date.tm_year = uInt(now.date().year());
    const int zip64 = source.size() >= 0xffffffffLL ? 1 : 0;
    if (zipOpenNewFileInZip4_64(zip, name.constData(), &info, nullptr, 0, nullptr, 0, nullptr,
                                Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                Z_DEFAULT_STRATEGY, nullptr, 0, 0, Utf8NameFlag, zip64) != ZIP_OK)
        return false;
    bool written = true;
    char buffer[64 * 1024];
    qint64 count;
    while (written && (count = source.read(buffer, sizeof buffer)) > 0)
        written = zipWriteInFileInZip(zip, buffer, unsigned(count)) == ZIP_OK;
    return zipCloseFileInZip(zip) == ZIP_OK && written && count == 0;
}

bool writeFile(const QString &path, const QByteArray &data, QString &error)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size() ||
        !file.flush()) {
        error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

// Puts a file written under a partial name in place of the final one in one step, so that no
// reader ever sees half of it; the partial file goes when that fails.
bool replace(const QString &partial, const QString &final, QString &error)
{
    if (std::rename(QFile::encodeName(partial).constData(), QFile::encodeName(final).constData()) ==
        0)
        return true;
    QFile::remove(partial);
    error = QStringLiteral("cannot write %1").arg(final);
    return false;
}

// The catalogue entry and the manifest both begin with an element naming the component.
void startIdentityDocument(QXmlStreamWriter &writer, const char *element,
                           const PackageMaker::Recipe &recipe)
{
    writer.setAutoFormatting(true);
    writer.writeStartDocument();
    writer.writeStartElement(QLatin1String(element));
    writer.writeAttribute(QStringLiteral("project"), recipe.project);
    writer.writeAttribute(QStringLiteral("name"), recipe.name);
    writer.writeAttribute(QStringLiteral("type"), recipe.type);
}

QByteArray catalogueEntry(const PackageMaker::Recipe &recipe, const QString &link)
{
    QByteArray text;
    QXmlStreamWriter writer(&text);
    startIdentityDocument(writer, "update", recipe);
    writer.writeTextElement(QStringLiteral("version"), recipe.version);
    writer.writeTextElement(QStringLiteral("description"), recipe.description);
    writer.writeTextElement(QStringLiteral("copyrights"), recipe.copyrights);
    writer.writeTextElement(QStringLiteral("author"), recipe.author);
    writer.writeTextElement(QStringLiteral("webpage"), recipe.webpage);
    writer.writeTextElement(QStringLiteral("email"), recipe.email);
    writer.writeTextElement(QStringLiteral("changelog"), recipe.changelog);
    writer.writeTextElement(QStringLiteral("link"), link);
    writer.writeTextElement(QStringLiteral("critical"),
                            recipe.critical ? QStringLiteral("true") : QStringLiteral("false"));
    writer.writeTextElement(QStringLiteral("timestamp"),
                            QString::number(QDateTime::currentSecsSinceEpoch()));
    if (!recipe.rollout.isEmpty())
        writer.writeTextElement(QStringLiteral("rollout"), recipe.rollout.trimmed());
    writer.writeEndElement();
    writer.writeEndDocument();
    return text;
}

// The signature of the finished archive, written under a temporary name beside it.
bool writeSignature(const PackageMaker::Recipe &recipe, const QString &archive,
                    const QString &signature, QString &error)
{
    const QByteArray hash = Blake2bHash::ofFile(archive, &error);
    if (hash.isEmpty())
        return false;
    const QString comment =
        PackageSignature::trustedComment(recipe.project, recipe.name, recipe.type, recipe.version);
    return writeFile(signature, recipe.signingKey->sign(hash, comment.toUtf8()).toFile(), error);
}

} // namespace

// The names the updater accepts, and no other: the rule is the installer's own. Entries are
// written with UTF-8 names, flagged so.
bool PackageMaker::checkRelativePath(const QString &path, QString &error)
{
    if (path.endsWith(QLatin1Char('/'))) {
        error = QStringLiteral("%1: not a file").arg(path);
        return false;
    }
    error = PackagePath::problem(path);
    return error.isEmpty();
}

QByteArray PackageMaker::manifest(const Recipe &recipe)
{
    QByteArray text;
    QXmlStreamWriter writer(&text);
    startIdentityDocument(writer, "package", recipe);
    const auto element = [&writer](const QString &relative, const char *action) {
        QString path;
        QString name;
        splitPath(relative, path, name);
        writer.writeEmptyElement(QStringLiteral("file"));
        writer.writeAttribute(QStringLiteral("path"), path);
        writer.writeAttribute(QStringLiteral("name"), name);
        writer.writeAttribute(QStringLiteral("action"), QLatin1String(action));
    };
    for (const QString &relative : recipe.add)
        element(relative, "add");
    for (const QString &relative : recipe.remove)
        element(relative, "remove");
    writer.writeEndElement();
    writer.writeEndDocument();
    return text;
}

bool PackageMaker::make(Recipe recipe, const QString &packagesDir, const QString &catalogueDir,
                        QString &error)
{
    if (recipe.type != QLatin1String("app") && recipe.type != QLatin1String("plugin")) {
        error = QStringLiteral("type must be app or plugin, not \"%1\"").arg(recipe.type);
        return false;
    }
    for (const QString &part : {recipe.project, recipe.name}) {
        error = PackagePath::componentProblem(part);
        if (!error.isEmpty())
            return false;
    }
    if (recipe.version.isEmpty()) {
        error = QStringLiteral("a version is needed");
        return false;
    }
    if (!recipe.rollout.isEmpty() && !(error = EntryShare::problem(recipe.rollout)).isEmpty())
        return false;
    if (recipe.add.isEmpty() && !recipe.payloadDir.isEmpty())
        recipe.add = filesBelow(recipe.payloadDir);
    if (recipe.add.isEmpty() && recipe.remove.isEmpty()) {
        error = QStringLiteral("the package would change nothing");
        return false;
    }
    const QString manifestName = recipe.name + QLatin1String(".xml");
    for (const QStringList *list : {&recipe.add, &recipe.remove}) {
        for (const QString &relative : *list) {
            if (!checkRelativePath(relative, error))
                return false;
        }
    }
    for (const QString &relative : std::as_const(recipe.add)) {
        if (relative == manifestName) {
            error = QStringLiteral("%1 is the name of the package's manifest").arg(relative);
            return false;
        }
        if (!QFileInfo(recipe.payloadDir + QLatin1Char('/') + relative).isFile()) {
            error = QStringLiteral("%1 is not a file below %2").arg(relative, recipe.payloadDir);
            return false;
        }
    }

    QDir().mkpath(packagesDir);
    QDir().mkpath(catalogueDir);
    const QString archive = packagesDir + QLatin1Char('/') + recipe.name + QLatin1String(".zip");
    const QString partial = archive + QLatin1String(".part");
    zipFile zip = zipOpen(QFile::encodeName(partial).constData(), APPEND_STATUS_CREATE);
    if (!zip) {
        error = QStringLiteral("cannot create %1").arg(partial);
        return false;
    }
    bool ok = true;
    for (const QString &relative : std::as_const(recipe.add)) {
        QFile payload(recipe.payloadDir + QLatin1Char('/') + relative);
        ok = ok && payload.open(QIODevice::ReadOnly) && addEntry(zip, relative.toUtf8(), payload);
    }
    QByteArray manifestText = manifest(recipe);
    QBuffer manifestBuffer(&manifestText);
    manifestBuffer.open(QIODevice::ReadOnly);
    ok = ok && addEntry(zip, manifestName.toUtf8(), manifestBuffer);
    ok = zipClose(zip, nullptr) == ZIP_OK && ok;
    const QString signature = archive + QLatin1String(".minisig");
    const QString partialSignature = signature + QLatin1String(".part");
    if (ok && recipe.signingKey && !writeSignature(recipe, partial, partialSignature, error)) {
        QFile::remove(partial);
        QFile::remove(partialSignature);
        return false;
    }
    // Replaces an older package of the same name in one step: a web server never serves half.
    if (!ok || !replace(partial, archive, error)) {
        QFile::remove(partial);
        QFile::remove(partialSignature);
        error = QStringLiteral("cannot write %1").arg(archive);
        return false;
    }
    if (!recipe.signingKey)
        QFile::remove(signature);
    else if (!replace(partialSignature, signature, error))
        return false;
    QString base = recipe.baseUrl;
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    const QString link = base + recipe.name + QLatin1String(".zip");
    const QString entryName = PackageMaker::entryName(recipe);
    // Written under a name the update server ignores, then renamed: the server never reads
    // half an entry.
    const QString partialEntry =
        catalogueDir + QLatin1String("/.") + entryName + QLatin1String(".part");
    if (!writeFile(partialEntry, catalogueEntry(recipe, link), error))
        return false;
    return replace(partialEntry, catalogueDir + QLatin1Char('/') + entryName, error);
}

QString PackageMaker::entryName(const Recipe &recipe)
{
    return QStringLiteral("%1_%2_%3-%4.xml")
        .arg(recipe.project, recipe.name, recipe.type, recipe.version);
}
