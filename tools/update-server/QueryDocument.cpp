/*
 * Extracts the component attributes from the client's query document. read() first tries a byte
 * scanner that accepts only the exact layout the client prints and takes values as slices of the
 * query. For anything else it falls back to QXmlStreamReader, so unusual but well-formed documents
 * still parse. The scanner never judges validity: on any surprise it returns false and leaves the
 * verdict to the XML reader.
 */
#include "QueryDocument.h"

#include <QXmlStreamReader>

#include <cstring>

namespace {

const QByteArray DocumentStart = "<s><update>";
const QByteArray DocumentEnd = "</update></s>";
const QByteArray ComponentStart = "<component";

// Bounds-checked comparison: a negative index or a match that would run past the end gives false.
bool hasAt(const QByteArray &text, qsizetype at, const QByteArray &part)
{
    return at >= 0 && at + part.size() <= text.size() &&
           std::memcmp(text.constData() + at, part.constData(), size_t(part.size())) == 0;
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isPlainValueCharacter(char c)
{
    // Control characters, which XML normalises to spaces in attribute values, and the characters
    // that start markup or a reference or end the value are all left to the XML reader, so both
    // readers give the same text.
    return c >= 0x20 && c < 0x7f && c != '<' && c != '&' && c != '\'';
}

// The index of one of the attributes the client prints (project, name, type, version), or -1.
int knownAttribute(const QByteArray &name)
{
    static const char *const Known[] = {"project", "name", "type", "version"};
    for (int i = 0; i < 4; ++i) {
        if (name == Known[i])
            return i;
    }
    return -1;
}

// Reads "<component" attributes "/>" from at; false on anything the plain form does not hold.
bool readPlainComponent(const QByteArray &query, qsizetype &at, QueryDocument::Component &c)
{
    if (!hasAt(query, at, ComponentStart))
        return false;
    at += ComponentStart.size();
    const char *const text = query.constData();
    const qsizetype end = query.size();
    unsigned seen = 0;
    for (;;) {
        const qsizetype spaceStart = at;
        while (at < end && isSpace(text[at]))
            ++at;
        // '/>' may follow the tag name or the last value directly, without white space.
        if (at + 1 < end && text[at] == '/' && text[at + 1] == '>') {
            at += 2;
            return true;
        }
        // Each attribute must follow white space, so "version='1'name='b'" stops here.
        if (at == spaceStart)
            return false;
        const qsizetype nameStart = at;
        while (at < end && text[at] >= 'a' && text[at] <= 'z')
            ++at;
        const QByteArray name = QByteArray::fromRawData(text + nameStart, at - nameStart);
        if (name.isEmpty() || at + 1 >= end || text[at] != '=' || text[at + 1] != '\'')
            return false;
        at += 2;
        const qsizetype valueStart = at;
        while (at < end && isPlainValueCharacter(text[at]))
            ++at;
        if (at >= end || text[at] != '\'')
            return false;
        const QByteArray value = QByteArray::fromRawData(text + valueStart, at - valueStart);
        ++at;
        const int field = knownAttribute(name);
        // The XML reader judges everything else: a repeated attribute is an error, and so is an
        // "xmlns" that declares a reserved namespace.
        if (field < 0 || (seen & (1u << field)))
            return false;
        seen |= 1u << field;
        QByteArray *const fields[] = {&c.project, &c.name, &c.type, &c.version};
        *fields[field] = value;
    }
}

} // namespace

bool QueryDocument::read(const QByteArray &query, QList<Component> &components, QString &problem)
{
    components.clear();
    if (readPlain(query, components))
        return true;
    // The plain reader may have appended components before giving up.
    components.clear();
    return readXml(query, components, problem);
}

bool QueryDocument::readPlain(const QByteArray &query, QList<Component> &components)
{
    const qsizetype start = query.indexOf("<s>");
    // The first "<s>" must open "<s><update>", and the query must end exactly in "</update></s>";
    // anything before the marker is ignored.
    if (start < 0 || !hasAt(query, start, DocumentStart) || !query.endsWith(DocumentEnd))
        return false;
    const qsizetype last = query.size() - DocumentEnd.size();
    qsizetype at = start + DocumentStart.size();
    while (at < last) {
        Component component;
        if (!readPlainComponent(query, at, component))
            return false;
        components.append(component);
    }
    // An update with no components ends here with at == last and yields an empty list.
    return at == last;
}

bool QueryDocument::readXml(const QByteArray &query, QList<Component> &components, QString &problem)
{
    const qsizetype start = query.indexOf("<s>");
    if (start < 0) {
        problem = QStringLiteral("no <s> marker");
        return false;
    }
    // Reads from the marker on, without copying the query.
    QXmlStreamReader reader(
        QByteArray::fromRawData(query.constData() + start, query.size() - start));
    while (!reader.atEnd()) {
        // Only start tags named component are taken, at any depth; every other token is skipped.
        if (reader.readNext() != QXmlStreamReader::StartElement ||
            reader.name() != QLatin1String("component"))
            continue;
        const QXmlStreamAttributes attributes = reader.attributes();
        components.append({attributes.value(QLatin1String("project")).toUtf8(),
                           attributes.value(QLatin1String("name")).toUtf8(),
                           attributes.value(QLatin1String("type")).toUtf8(),
                           attributes.value(QLatin1String("version")).toUtf8()});
    }
    // Components read before an error stay in the list, but the result is false.
    if (reader.hasError()) {
        problem = reader.errorString();
        return false;
    }
    return true;
}
