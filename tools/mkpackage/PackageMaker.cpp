#include "PackageMaker.h"

#include "EntryShare.h"
#include "PackagePath.h"

#include "Blake2bHash.h"
#include "PackageSignature.h"
#include "SecretKey.h"
#include "VersionNumber.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QXmlStreamWriter>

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

// The signature of the finished archive.
bool writeSignature(const PackageMaker::Recipe &recipe, const QString &archive,
                    const QString &signature, QString &error)
{
    const QByteArray hash = Blake2bHash::ofFile(archive, &error);
    if (hash.isEmpty())
        return false;
    const QString comment =
        PackageSignature::trustedComment(recipe.project, recipe.name, recipe.type, recipe.version);
    const QByteArray text = recipe.signingKey->sign(hash, comment.toUtf8()).toFile();
    QFile file(signature);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size() ||
        !file.flush()) {
        error = QStringLiteral("cannot write %1: %2").arg(signature, file.errorString());
        return false;
    }
    return true;
}

bool addEntries(zipFile zip, const PackageMaker::Recipe &recipe)
{
    for (const QString &relative : recipe.add) {
        QFile payload(recipe.payloadDir + QLatin1Char('/') + relative);
        if (!payload.open(QIODevice::ReadOnly) || !addEntry(zip, relative.toUtf8(), payload))
            return false;
    }
    QByteArray manifestText = PackageMaker::manifest(recipe);
    QBuffer manifestBuffer(&manifestText);
    manifestBuffer.open(QIODevice::ReadOnly);
    return addEntry(zip, (recipe.name + QLatin1String(".xml")).toUtf8(), manifestBuffer);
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
    writer.setAutoFormatting(true);
    writer.writeStartDocument();
    writer.writeStartElement(QStringLiteral("package"));
    writer.writeAttribute(QStringLiteral("project"), recipe.project);
    writer.writeAttribute(QStringLiteral("name"), recipe.name);
    writer.writeAttribute(QStringLiteral("type"), recipe.type);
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

bool PackageMaker::check(Recipe &recipe, QString &error)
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
    // The server and the updater could not order it against others.
    if (!VersionNumber::isValid(recipe.version)) {
        error = QStringLiteral("\"%1\" is not a version: numbers separated by dots, optionally "
                               "followed by \"-\" and a pre-release such as \"rc.1\"")
                    .arg(recipe.version);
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
    return true;
}

bool PackageMaker::build(const Recipe &recipe, const QString &archivePath,
                         const QString &signaturePath, QString &error)
{
    zipFile zip = zipOpen(QFile::encodeName(archivePath).constData(), APPEND_STATUS_CREATE);
    if (!zip) {
        error = QStringLiteral("cannot create %1").arg(archivePath);
        return false;
    }
    const bool added = addEntries(zip, recipe);
    if (zipClose(zip, nullptr) != ZIP_OK || !added) {
        error = QStringLiteral("cannot write %1").arg(archivePath);
        return false;
    }
    return !recipe.signingKey || writeSignature(recipe, archivePath, signaturePath, error);
}

QString PackageMaker::packagePath(const QString &name, const QString &version)
{
    return QStringLiteral("%1/%2/%1.zip").arg(name, version);
}

Catalogue::Entry PackageMaker::catalogueEntry(const Recipe &recipe)
{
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
