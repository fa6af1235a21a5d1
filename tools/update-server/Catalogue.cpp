/*
 * Reads a catalogue directory of XML update entries into an index that is not changed after
 * construction, and answers update queries by copying text rendered in advance. read() lists the
 * entry names in sorted order and parses each one through readEntry(). It skips malformed entries,
 * but gives up on the whole directory when one entry cannot be read now. The constructor groups
 * entries by project, name and type under one joined key, renders each entry's update and latest
 * elements plus one noSuchUpdate element per component, sorts the offers newest first and numbers
 * them as labels. appendAnswer() then only looks up the key, walks the offers and appends bytes.
 */
#include "Catalogue.h"

#include "VersionNumber.h"

#include <QFile>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// No answer may exceed a few of these, so a larger entry could never be served.
constexpr qint64 MaxEntryBytes = 256 * 1024;

// The child elements copied into an update answer, in this order; any other field of an entry,
// rollout among them, stays out of the answer.
const char *const UpdateFields[] = {"version",  "description", "copyrights", "webpage",
                                    "email",    "changelog",   "link",       "author",
                                    "critical", "timestamp"};

// The caller writes the contents of the request element and closes it with writeEndElement().
void startRequest(QXmlStreamWriter &writer, const Catalogue::Entry &entry)
{
    writer.writeStartElement(QStringLiteral("request"));
    writer.writeAttribute(QStringLiteral("project"), entry.project);
    writer.writeAttribute(QStringLiteral("name"), entry.name);
    writer.writeAttribute(QStringLiteral("type"), entry.type);
}

// Gives the entity for a byte that cannot stand as it is inside a double-quoted attribute, or null
// for a byte copied unchanged. Tab and line breaks become character references so that XML
// attribute normalisation does not turn them into spaces.
const char *escapeFor(char c)
{
    switch (c) {
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '&':
        return "&amp;";
    case '"':
        return "&quot;";
    case '\t':
        return "&#9;";
    case '\n':
        return "&#10;";
    case '\r':
        return "&#13;";
    default:
        return nullptr;
    }
}

// Failures that say nothing about the entry: the catalogue read before stays in force.
bool isTransient(int code)
{
    return code == EMFILE || code == ENFILE || code == ENOMEM || code == EIO || code == EINTR;
}

// The entry names of the directory, sorted; false when it cannot be listed.
bool listEntries(const QString &directory, QStringList &names)
{
    DIR *dir = opendir(QFile::encodeName(directory).constData());
    if (!dir)
        return false;
    // readdir returns null both at the end and on an error, so errno is cleared first and tells
    // the two apart afterwards.
    errno = 0;
    while (const dirent *entry = readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (Catalogue::isEntryName(name))
            names << name;
    }
    // errno is saved across closedir, which may set it itself, and restored so that a caller can
    // report why the listing failed.
    const int code = errno;
    closedir(dir);
    errno = code;
    // Entries are read in name order, and that order decides which of two entries of one version
    // the constructor keeps.
    names.sort();
    return code == 0;
}

} // namespace

int Catalogue::compareVersions(QStringView left, QStringView right)
{
    return VersionNumber::compare(left.toUtf8(), right.toUtf8());
}

int Catalogue::compareVersions(const QByteArray &left, const QByteArray &right)
{
    return VersionNumber::compare(left, right);
}

bool Catalogue::isEntryName(QStringView fileName)
{
    // For example "app.xml" counts, while ".app.xml" and "app.xml.part" do not; the test looks at
    // the name alone, so a directory with such a name passes here and is refused by readEntry().
    return fileName.endsWith(u".xml") && !fileName.startsWith(u'.');
}

bool Catalogue::entryNames(const QString &directory, QStringList &names)
{
    return listEntries(directory, names);
}

Catalogue::EntryRead Catalogue::readEntry(const QString &path, Entry &entry, QString &problem)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        problem = QString::fromLocal8Bit(std::strerror(errno));
        // A file gone or unreadable since the listing is only Malformed and skipped; only the
        // errors isTransient() lists make read() give up.
        return isTransient(errno) ? EntryRead::Unavailable : EntryRead::Malformed;
    }
    QFile file;
    struct stat status;
    // fstat on the open descriptor checks the very file that will be read, and a directory or
    // device named *.xml is refused. Once QFile has opened the descriptor with AutoCloseHandle it
    // owns it, so only this failing branch closes it by hand.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        problem = QStringLiteral("not a file");
        return EntryRead::Malformed;
    }
    // The size is checked before any of the file is parsed.
    if (file.size() > MaxEntryBytes) {
        problem = QStringLiteral("larger than %1 bytes").arg(MaxEntryBytes);
        return EntryRead::Malformed;
    }
    QXmlStreamReader reader(&file);
    if (!reader.readNextStartElement() || reader.name() != QLatin1String("update")) {
        problem = reader.hasError() ? reader.errorString()
                                    : QStringLiteral("the document is not an update element");
        return EntryRead::Malformed;
    }
    entry.project = reader.attributes().value(QLatin1String("project")).toString();
    entry.name = reader.attributes().value(QLatin1String("name")).toString();
    entry.type = reader.attributes().value(QLatin1String("type")).toString();
    // Each child element becomes a field keyed by its name; of two children with one name,
    // QMap::insert keeps the last.
    while (reader.readNextStartElement())
        entry.fields.insert(reader.name().toString(), reader.readElementText());
    // Whatever follows the element must be well-formed too: an entry still being written is
    // refused as a whole.
    while (!reader.atEnd())
        reader.readNext();
    if (reader.hasError()) {
        problem = QStringLiteral("line %1: %2").arg(reader.lineNumber()).arg(reader.errorString());
        return EntryRead::Malformed;
    }
    const QString version = entry.fields.value(QStringLiteral("version"));
    // Only name and version are required; an empty project or type is accepted.
    if (entry.name.isEmpty() || version.isEmpty()) {
        problem = QStringLiteral("no name or no version");
        return EntryRead::Malformed;
    }
    // It could not be ordered against the versions the clients report.
    if (!VersionNumber::isValid(version)) {
        problem = QStringLiteral("\"%1\" is not a version").arg(version);
        return EntryRead::Malformed;
    }
    const auto rollout = entry.fields.constFind(QStringLiteral("rollout"));
    // An absent rollout field leaves share at Rollout::Everyone; a present one that does not parse
    // refuses the entry.
    if (rollout != entry.fields.cend() && !Rollout::parseShare(*rollout, entry.share)) {
        problem = QStringLiteral("rollout wants a share from 0 to 100, not \"%1\"").arg(*rollout);
        return EntryRead::Malformed;
    }
    return EntryRead::Read;
}

std::shared_ptr<const Catalogue> Catalogue::read(const QString &directory, QStringList &problems)
{
    QStringList files;
    if (!listEntries(directory, files)) {
        problems << QStringLiteral("%1: cannot read the directory: %2")
                        .arg(directory, QString::fromLocal8Bit(std::strerror(errno)));
        return nullptr;
    }
    QList<Entry> entries;
    for (const QString &file : std::as_const(files)) {
        Entry entry;
        QString problem;
        switch (readEntry(directory + QLatin1Char('/') + file, entry, problem)) {
        case EntryRead::Read:
            entries.append(entry);
            break;
        case EntryRead::Malformed:
            problems << QStringLiteral("%1: %2").arg(file, problem);
            break;
        case EntryRead::Unavailable:
            problems << QStringLiteral("%1: cannot be read now: %2").arg(file, problem);
            // One entry that cannot be read now aborts the whole read, rather than publishing a
            // catalogue without it.
            return nullptr;
        }
    }
    // An empty list still gives a catalogue with no components; only null means failure.
    return std::make_shared<const Catalogue>(entries);
}

Catalogue::Catalogue(const QList<Entry> &entries)
{
    QHash<QByteArray, QList<const Entry *>> byComponent;
    // The grouping holds pointers into entries, which stays unchanged until the constructor
    // returns; the hash copies each key out of key()'s thread-local buffer.
    for (const Entry &entry : entries)
        byComponent[key(entry.project.toUtf8(), entry.name.toUtf8(), entry.type.toUtf8())].append(
            &entry);
    published.reserve(byComponent.size());
    for (auto it = byComponent.cbegin(); it != byComponent.cend(); ++it) {
        Component &component = published[it.key()];
        for (const Entry *entry : it.value())
            component.offers.append(render(*entry));
        // Of two entries of one version the first one read counts.
        std::stable_sort(component.offers.begin(), component.offers.end(),
                         [](const Offer &a, const Offer &b) {
                             // Newer versions sort first. stable_sort keeps name order among equal
                             // versions and std::unique keeps the first of each run: a.xml and
                             // b.xml both at 2.0 leave a.xml's offer.
                             return compareVersions(a.version, b.version) > 0;
                         });
        const auto duplicate = std::unique(component.offers.begin(), component.offers.end(),
                                           [](const Offer &a, const Offer &b) {
                                               return compareVersions(a.version, b.version) == 0;
                                           });
        component.offers.erase(duplicate, component.offers.end());
        // Every entry of the group has the same project, name and type, so any of them names the
        // component.
        const Entry &any = *it.value().first();
        for (Offer &offer : component.offers) {
            // Labels follow the order of labelList: for a first component with offers 2.0 and 1.0
            // the offers get labels 0 and 1 and otherLabel is 2.
            offer.label = int(labelList.size());
            addLabel(any, offer.version);
        }
        component.noSuchUpdate = renderMarker(any, QStringLiteral("noSuchUpdate"));
        component.otherLabel = int(labelList.size());
        addLabel(any, QByteArray());
        // Counts the offers left after duplicates were dropped.
        entryCount += int(component.offers.size());
    }
}

void Catalogue::addLabel(const Entry &entry, const QByteArray &version)
{
    labelList.append({entry.project.toUtf8(), entry.name.toUtf8(), entry.type.toUtf8(), version});
}

// One buffer per thread: looking a component up allocates nothing.
const QByteArray &Catalogue::key(const QByteArray &project, const QByteArray &name,
                                 const QByteArray &type)
{
    // The returned reference holds only until the next key() call on the same thread. The NUL
    // separators keep ("ab", "c") and ("a", "bc") apart.
    thread_local QByteArray text;
    // resize(0) keeps the capacity, so repeated lookups reuse one allocation.
    text.resize(0);
    text.append(project).append('\0').append(name).append('\0').append(type);
    return text;
}

Catalogue::Offer Catalogue::render(const Entry &entry)
{
    Offer offer;
    offer.version = entry.fields.value(QStringLiteral("version")).toUtf8();
    QXmlStreamWriter update(&offer.update);
    startRequest(update, entry);
    for (const char *field : UpdateFields) {
        const QString name = QLatin1String(field);
        if (entry.fields.contains(name))
            update.writeTextElement(name, entry.fields.value(name));
    }
    update.writeEndElement();
    offer.latest = renderMarker(entry, QStringLiteral("latest"));
    offer.share = entry.share;
    // The rollout key is computed once from the component and the version.
    offer.rollout = Rollout::key(entry.project.toUtf8(), entry.name.toUtf8(), entry.type.toUtf8(),
                                 offer.version);
    return offer;
}

QByteArray Catalogue::renderMarker(const Entry &entry, const QString &marker)
{
    QByteArray element;
    QXmlStreamWriter writer(&element);
    startRequest(writer, entry);
    writer.writeEmptyElement(marker);
    writer.writeEndElement();
    return element;
}

void Catalogue::appendEscaped(QByteArray &out, const QByteArray &text)
{
    // plain marks the start of the run not yet copied; each escaped byte flushes that run before
    // it. Tracing "a<b": at i=1 "a" and "&lt;" are appended, plain becomes 2, and the tail copies
    // "b".
    qsizetype plain = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char *escaped = escapeFor(text.at(i));
        if (!escaped)
            continue;
        out.append(text.constData() + plain, i - plain);
        out += escaped;
        plain = i + 1;
    }
    out.append(text.constData() + plain, text.size() - plain);
}

bool Catalogue::appendAnswer(QByteArray &document, const QByteArray &project,
                             const QByteArray &name, const QByteArray &type,
                             const QByteArray &installed, const Rollout::Client &client,
                             Outcome *outcome) const
{
    // The lookup key is built in the thread's buffer, so a query allocates no key.
    const auto component = published.constFind(key(project, name, type));
    if (component == published.cend()) {
        // The names of an unknown component come from the query as they stand, so they are escaped
        // here, not rendered in advance.
        document += "<request project=\"";
        appendEscaped(document, project);
        document += "\" name=\"";
        appendEscaped(document, name);
        document += "\" type=\"";
        appendEscaped(document, type);
        document += "\"><noSuchComponent/></request>";
        if (outcome)
            *outcome = Outcome();
        return false;
    }
    if (outcome)
        *outcome = {reportedLabel(*component, installed), -1};
    // A version the order does not know cannot be compared with an offer. Clients that report
    // none are offered the update, as they always were.
    if (!installed.isEmpty() && !VersionNumber::isValid(installed)) {
        document += component->noSuchUpdate;
        return false;
    }
    for (const Offer &offer : component->offers) {
        // Offers are newest first, so the first one whose rollout includes the client decides;
        // newer ones outside the client's share are passed over.
        if (!Rollout::includes(client, offer.rollout, offer.share))
            continue;
        // Example: offers 2.0 and 1.5, a client outside 2.0's share with 1.5 installed; 1.5
        // compares equal, and latest is sent.
        if (compareVersions(offer.version, installed) <= 0) {
            document += offer.latest;
            return false;
        }
        document += offer.update;
        if (outcome)
            outcome->offered = offer.label;
        return true;
    }
    // No offer includes this client.
    document += component->noSuchUpdate;
    return false;
}

int Catalogue::reportedLabel(const Component &component, const QByteArray &installed) const
{
    for (const Offer &offer : component.offers) {
        // Byte equality, not version order: a spelling the catalogue does not hold exactly falls
        // into otherLabel.
        if (offer.version == installed)
            return offer.label;
    }
    return component.otherLabel;
}
