/*
 * Holds, in one list, the entries found at a catalogue root and in its unsigned and withdrawn
 * subdirectories. read fills the list place by place in the order live, unsigned, withdrawn, and
 * that order settles ties in newest and decides which entry signedEntry returns. Paths are built
 * from the root, a place and a file name. add serialises an entry with text and writes it through
 * DurableFile under the name fileName gives; move shifts an existing file to another place without
 * replacing anything there.
 */
#include "CatalogueDirectory.h"

#include "DurableFile.h"
#include "PackageLocation.h"
#include "VersionNumber.h"

#include <QFileInfo>
#include <QXmlStreamWriter>

#include <cerrno>
#include <cstring>

namespace {

// text writes the fields named here first, in this order, and every other field after them.
const char *const FieldOrder[] = {"version",  "description", "copyrights", "author",
                                  "webpage",  "email",       "changelog",  "link",
                                  "critical", "timestamp",   "signed"};

} // namespace

bool CatalogueDirectory::Entry::isSigned(const QString &packagesDir) const
{
    const QString said = QStringLiteral("signed");
    // An explicit field decides on its own: any value but "true" counts as unsigned, even when a
    // signature file exists.
    if (content.fields.contains(said))
        return content.fields.value(said) == QLatin1String("true");
    const QString package =
        PackageLocation::find(content.fields.value(QStringLiteral("link")), packagesDir);
    return !package.isEmpty() && QFileInfo::exists(package + QLatin1String(".minisig"));
}

bool CatalogueDirectory::Entry::isOf(const QString &project, const QString &name,
                                     const QString &type) const
{
    return content.project == project && content.name == name && content.type == type;
}

QString CatalogueDirectory::path(Place place, const QString &fileName) const
{
    const QString directory = place == Place::Live       ? root
                              : place == Place::Unsigned ? root + QLatin1String("/unsigned")
                                                         : root + QLatin1String("/withdrawn");
    return fileName.isEmpty() ? directory : directory + QLatin1Char('/') + fileName;
}

QString CatalogueDirectory::fileName(const QString &project, const QString &name,
                                     const QString &type, const QString &version)
{
    // For project "app", name "core", type "lib" and version "1.2" this gives
    // app_core_lib-1.2.xml.
    return QStringLiteral("%1_%2_%3-%4.xml").arg(project, name, type, version);
}

bool CatalogueDirectory::read(QString &error)
{
    // Clearing first makes a second read replace the list. When a place fails, the list keeps what
    // the places read before it gave.
    all.clear();
    return readPlace(Place::Live, error) && readPlace(Place::Unsigned, error) &&
           readPlace(Place::Withdrawn, error);
}

bool CatalogueDirectory::readPlace(Place place, QString &error)
{
    const QString directory = path(place);
    QStringList files;
    if (!Catalogue::entryNames(directory, files)) {
        // errno still holds the cause of entryNames' failure, and only a missing directory is let
        // pass.
        if (errno == ENOENT)
            return true;
        error = QStringLiteral("cannot read %1: %2")
                    .arg(directory, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    for (const QString &file : std::as_const(files)) {
        Entry entry{place, file, {}};
        QString problem;
        switch (Catalogue::readEntry(path(place, file), entry.content, problem)) {
        case Catalogue::EntryRead::Read:
            all.append(entry);
            break;
        case Catalogue::EntryRead::Malformed:
            // Malformed entries are skipped without an error, so they never count in newest or
            // signedEntry.
            break;
        case Catalogue::EntryRead::Unavailable:
            error = QStringLiteral("cannot read %1: %2").arg(path(place, file), problem);
            return false;
        }
    }
    return true;
}

const CatalogueDirectory::Entry *
CatalogueDirectory::newest(const QString &project, const QString &name, const QString &type) const
{
    const Entry *best = nullptr;
    for (const Entry &entry : all) {
        if (entry.isOf(project, name, type) &&
            (!best || VersionNumber::compare(entry.version(), best->version()) > 0))
            best = &entry;
    }
    return best;
}

const CatalogueDirectory::Entry *CatalogueDirectory::signedEntry(const QString &project,
                                                                 const QString &packagesDir) const
{
    for (const Entry &entry : all) {
        // Unsigned entries are passed over even when a signature lies beside their package, and
        // the first match in read order is returned.
        if (entry.content.project == project && entry.place != Place::Unsigned &&
            entry.isSigned(packagesDir))
            return &entry;
    }
    return nullptr;
}

QByteArray CatalogueDirectory::text(const Catalogue::Entry &entry)
{
    QByteArray text;
    QXmlStreamWriter writer(&text);
    writer.setAutoFormatting(true);
    writer.writeStartDocument();
    writer.writeStartElement(QStringLiteral("update"));
    writer.writeAttribute(QStringLiteral("project"), entry.project);
    writer.writeAttribute(QStringLiteral("name"), entry.name);
    writer.writeAttribute(QStringLiteral("type"), entry.type);
    // This is a copy, so take can drop each known field once it is written; the remaining fields
    // then follow in the map's key order. Fields {zeta, email, version} come out as version,
    // email, zeta.
    QMap<QString, QString> fields = entry.fields;
    for (const char *name : FieldOrder) {
        const QString field = QLatin1String(name);
        if (fields.contains(field))
            writer.writeTextElement(field, fields.take(field));
    }
    for (auto it = fields.cbegin(); it != fields.cend(); ++it)
        writer.writeTextElement(it.key(), it.value());
    writer.writeEndElement();
    writer.writeEndDocument();
    return text;
}

bool CatalogueDirectory::add(Place place, const Catalogue::Entry &entry, QString &error)
{
    QStringList made;
    if (!DurableFile::makePath(path(place), made, error))
        return false;
    const QString name = fileName(entry.project, entry.name, entry.type,
                                  entry.fields.value(QStringLiteral("version")));
    return DurableFile::write(path(place, name), text(entry), error);
}

bool CatalogueDirectory::move(const Entry &entry, Place to, QString &error)
{
    QStringList made;
    if (!DurableFile::makePath(path(to), made, error))
        return false;
    // The file keeps its name in the new place, and DurableFile::move fails if that name is taken
    // there already.
    return DurableFile::move(path(entry), path(to, entry.fileName), error);
}
