/*
 * Reads an update package's manifest XML into three lists the object keeps: identity claims from
 * "package" tags, "base" versions, and one File per "file" element. mismatch then checks the
 * claims against the update being installed, so read must run first.
 */
#include "Manifest.h"

#include <QIODevice>
#include <QXmlStreamReader>

bool Manifest::read(QIODevice &device)
{
    // Clearing first makes each read start from nothing, so a second manifest does not add to the
    // first one's lists.
    claims.clear();
    fileElements.clear();
    baseClaims.clear();
    QXmlStreamReader reader(&device);
    while (!reader.atEnd()) {
        // Only start tags count, wherever they nest; text, end tags and comments are passed over.
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QXmlStreamAttributes attributes = reader.attributes();
        if (reader.name() == QLatin1String("package")) {
            for (const QXmlStreamAttribute &attribute : attributes) {
                const QString field = attribute.name().toString();
                if (field == QLatin1String("project") || field == QLatin1String("name") ||
                    field == QLatin1String("type"))
                    claims.append({field, attribute.value().toString()});
                else if (field == QLatin1String("base"))
                    baseClaims.append(attribute.value().toString());
            }
        } else if (reader.name() == QLatin1String("file")) {
            File file{attributes.value(QLatin1String("path")).toString(),
                      attributes.value(QLatin1String("name")).toString(),
                      attributes.value(QLatin1String("action")).toString().toLower(),
                      attributes.value(QLatin1String("base-blake2b")).toString(),
                      attributes.value(QLatin1String("blake2b")).toString()};
            // Without a name the element would make the root or its path the file to replace.
            if (file.name.isEmpty())
                return false;
            fileElements.append(file);
        }
    }
    // False when the XML is malformed or cut short; the lists then keep what was read before the
    // error.
    return !reader.hasError();
}

const char *Manifest::mismatch(const Identity &update) const
{
    // Claims are checked in document order and the first mismatch is returned; no claims, or all
    // fitting, gives null. QT_TRANSLATE_NOOP only marks the text, so the caller translates it.
    for (const auto &claim : claims) {
        if (claim.first == QLatin1String("project") && claim.second != update.project)
            return QT_TRANSLATE_NOOP("translation", "Wrong project!");
        if (claim.first == QLatin1String("name") && claim.second != update.name)
            return QT_TRANSLATE_NOOP("translation", "Wrong name!");
        if (claim.first == QLatin1String("type") && claim.second != update.type)
            return QT_TRANSLATE_NOOP("translation", "Wrong type!");
    }
    return nullptr;
}
