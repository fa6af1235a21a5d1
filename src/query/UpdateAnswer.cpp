#include "UpdateAnswer.h"

#include <QDomDocument>
#include <QDomElement>
#include <QDomNodeList>

void UpdateAnswer::append(const QByteArray &piece)
{
    if (complete)
        return;
    buffer += piece;
    // A document that is already malformed never becomes well-formed again.
    if (reader.hasError() && reader.error() != QXmlStreamReader::PrematureEndOfDocumentError)
        return;
    reader.addData(piece);
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::EndDocument) {
            complete = true;
            return;
        }
    }
}

namespace {

QString childText(const QDomElement &request, const QString &name)
{
    return request.firstChildElement(name).text();
}

bool carriesNoUpdate(const QDomElement &request)
{
    for (const char *marker : {"latest", "noSuchUpdate", "noSuchComponent"}) {
        if (!request.firstChildElement(QLatin1String(marker)).isNull())
            return true;
    }
    return false;
}

uint32_t timestampOf(const QDomElement &request)
{
    bool ok = false;
    const uint value =
        request.firstChildElement(QStringLiteral("timestamp")).text().trimmed().toUInt(&ok, 10);
    return ok ? value : 0;
}

Update *updateFrom(const QDomElement &request)
{
    const auto text = [&request](const char *name) {
        return childText(request, QLatin1String(name));
    };
    const auto attribute = [&request](const char *name) {
        return request.attribute(QLatin1String(name));
    };
    const bool critical =
        request.firstChildElement(QStringLiteral("critical")).text() == QLatin1String("true");
    return new Update(attribute("project"), attribute("name"), attribute("type"), text("version"),
                      text("description"), text("copyrights"), text("author"), text("webpage"),
                      text("email"), text("changelog"), text("link"), critical,
                      timestampOf(request));
}

} // namespace

QVector<Update *> UpdateAnswer::readUpdates(const QByteArray &document)
{
    QVector<Update *> updates;
    QDomDocument dom;
    if (!dom.setContent(document, false))
        return updates;
    const QDomNodeList requests = dom.elementsByTagName(QStringLiteral("request"));
    for (int i = 0; i < requests.count(); ++i) {
        const QDomElement request = requests.at(i).toElement();
        if (!carriesNoUpdate(request))
            updates.append(updateFrom(request));
    }
    return updates;
}
