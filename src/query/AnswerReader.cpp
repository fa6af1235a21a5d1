/*
 * Turns an answer's XML into Update records in one pass. read() drives readTokens, which hands
 * each token to a handler: startElement and endElement keep a stack of open elements, opening and
 * closing request records and the field slots their text goes to, while characters appends text to
 * every open slot. A request's record stays in openRequests while the element is open and moves
 * into the place reserved for it in found when it ends, so records keep the order of their start
 * tags even when requests nest.
 */
#include "query/AnswerReader.h"

#include "query/Update.h"

namespace {

// In the order of AnswerReader::Field.
const std::array<QLatin1String, 10> FieldNames = {
    QLatin1String("version"),  QLatin1String("description"), QLatin1String("copyrights"),
    QLatin1String("webpage"),  QLatin1String("email"),       QLatin1String("changelog"),
    QLatin1String("link"),     QLatin1String("author"),      QLatin1String("critical"),
    QLatin1String("timestamp")};

// A direct child of a request with one of these names makes that request yield no Update, wherever
// it stands among its siblings.
bool isMarker(QStringView name)
{
    return name == QLatin1String("latest") || name == QLatin1String("noSuchUpdate") ||
           name == QLatin1String("noSuchComponent");
}

uint32_t timestampOf(const QString &text)
{
    bool ok = false;
    // Base 10 after trimming; text that does not parse or is out of range gives 0, e.g. " 42 "
    // gives 42 and "4x" gives 0.
    const uint value = text.trimmed().toUInt(&ok, 10);
    return ok ? value : 0;
}

} // namespace

AnswerReader::AnswerReader(const QByteArray &document)
{
    stream.addData(document);
}

bool AnswerReader::read(const QByteArray &document, QVector<Update *> &updates)
{
    // Records are released only after the whole document has been read, so a failure appends
    // nothing.
    AnswerReader reader(document);
    if (!reader.readTokens())
        return false;
    // Null places belong to requests without an update and are skipped; release hands ownership to
    // the caller.
    for (std::unique_ptr<Update> &update : reader.found) {
        if (update)
            updates.append(update.release());
    }
    return true;
}

bool AnswerReader::readTokens()
{
    for (;;) {
        switch (stream.readNext()) {
        case QXmlStreamReader::StartElement:
            if (!startElement())
                return false;
            break;
        case QXmlStreamReader::EndElement:
            endElement();
            break;
        case QXmlStreamReader::Characters:
            if (!characters())
                return false;
            break;
        case QXmlStreamReader::EndDocument:
            return true;
        // The whole document was added at once, so Invalid covers both malformed XML and a
        // document that ends early.
        case QXmlStreamReader::Invalid:
            return false;
        default:
            break;
        }
    }
}

bool AnswerReader::startElement()
{
    OpenElement element;
    const QStringView name = stream.token().qualifiedName();
    // Only direct children of a request can hold its fields; fieldOf runs before startRequest, so
    // a nested request element is looked up in its enclosing request.
    if (!open.empty() && open.back().isRequest)
        element.field = fieldOf(int(openRequests.size() - 1), name);
    if (name == QLatin1String("request")) {
        // found grows with every request seen, not only open ones, so the cap holds for the whole
        // document.
        if (qsizetype(found.size()) >= MaxRequests)
            return false;
        element.isRequest = true;
        startRequest();
    }
    // Every element is pushed, so the back() that endElement reads always belongs to the element
    // now closing.
    open.push_back(element);
    if (element.field.isSet())
        openFields.push_back(element.field);
    return true;
}

void AnswerReader::endElement()
{
    if (open.back().field.isSet())
        openFields.pop_back();
    if (open.back().isRequest)
        endRequest();
    open.pop_back();
}

AnswerReader::FieldSlot AnswerReader::fieldOf(int parent, QStringView childName)
{
    OpenRequest &request = openRequests[parent];
    if (isMarker(childName)) {
        // A marker turns the update off for good, even when field children came before it.
        request.carriesUpdate = false;
        return {};
    }
    for (int field = 0; field < FieldCount; ++field) {
        // The first child with a field's name owns the field; a later duplicate gets no slot and
        // its text is dropped.
        if (childName == FieldNames[field] && !request.seen[field]) {
            request.seen[field] = true;
            return {parent, field};
        }
    }
    return {};
}

void AnswerReader::startRequest()
{
    const QXmlStreamAttributes attributes = stream.token().attributes();
    OpenRequest request;
    // Reserving the place now keeps start-tag order: an outer request gets a lower place than
    // requests nested in it, though it ends after them.
    request.place = found.size();
    request.project = attributes.value(QLatin1String("project")).toString();
    request.name = attributes.value(QLatin1String("name")).toString();
    request.type = attributes.value(QLatin1String("type")).toString();
    found.emplace_back();
    openRequests.push_back(std::move(request));
}

void AnswerReader::endRequest()
{
    const OpenRequest &request = openRequests.back();
    if (request.carriesUpdate) {
        const auto &texts = request.texts;
        // Critical only when its text is exactly "true"; a field that never appeared gives an
        // empty text, and a timestamp of 0.
        found[request.place] = std::make_unique<Update>(
            request.project, request.name, request.type, texts[Version], texts[Description],
            texts[Copyrights], texts[Author], texts[Webpage], texts[Email], texts[Changelog],
            texts[Link], texts[Critical] == QLatin1String("true"), timestampOf(texts[Timestamp]));
    }
    openRequests.pop_back();
}

bool AnswerReader::characters()
{
    const QStringView text = stream.token().text();
    // White space alone between elements is layout, not text: the answer's reading has always
    // left it out (character data marked as CDATA stays).
    if (openFields.empty() || (!stream.token().isCDATA() && text.trimmed().isEmpty()))
        return true;
    // Text counts once per slot it is copied into: 10 characters under two open field slots add
    // 20.
    textLength += text.size() * qsizetype(openFields.size());
    if (textLength > MaxTextLength)
        return false;
    for (const FieldSlot &slot : openFields)
        openRequests[slot.request].texts[slot.field] += text;
    return true;
}
