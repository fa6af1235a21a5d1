/*
 * problem checks a share through Rollout::parseShare. set calls it first, then copies the entry's
 * update element and its attributes into a new document. The copy drops every rollout element the
 * entry had and appends one holding the trimmed share; set writes it beside the entry and renames
 * it over the old file.
 */
#include "EntryShare.h"

#include "Rollout.h"

#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <cstdio>

QString EntryShare::problem(const QString &share)
{
    int parsed = 0;
    // parsed is needed only by the call. An empty result means the share is valid.
    return Rollout::parseShare(share, parsed)
               ? QString()
               : QStringLiteral("--rollout wants a percentage from 0 to 100 with at most two "
                                "decimals, not \"%1\"")
                     .arg(share);
}

bool EntryShare::set(const QString &entryPath, const QString &share, QString &error)
{
    error = problem(share);
    if (!error.isEmpty())
        return false;
    QFile entry(entryPath);
    if (!entry.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("no entry %1 to change: publish it first").arg(entryPath);
        return false;
    }
    QXmlStreamReader reader(&entry);
    QByteArray text;
    QXmlStreamWriter writer(&text);
    writer.setAutoFormatting(true);
    writer.writeStartDocument();
    if (!reader.readNextStartElement() || reader.name() != QLatin1String("update")) {
        error = QStringLiteral("%1 is not a catalogue entry").arg(entryPath);
        return false;
    }
    writer.writeStartElement(QStringLiteral("update"));
    writer.writeAttributes(reader.attributes());
    while (reader.readNextStartElement()) {
        const QString name = reader.name().toString();
        const QString value = reader.readElementText();
        // Any number of old rollout elements is dropped, so exactly one remains.
        if (name != QLatin1String("rollout"))
            writer.writeTextElement(name, value);
    }
    if (reader.hasError()) {
        error = QStringLiteral("%1: %2").arg(entryPath, reader.errorString());
        return false;
    }
    // The new element goes last, after all other fields, whatever position the old one had.
    writer.writeTextElement(QStringLiteral("rollout"), share.trimmed());
    writer.writeEndElement();
    writer.writeEndDocument();

    const QFileInfo info(entryPath);
    const QString partial =
        info.absolutePath() + QLatin1String("/.") + info.fileName() + QLatin1String(".part");
    QFile out(partial);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(text) != text.size() ||
        !out.flush() ||
        std::rename(QFile::encodeName(partial).constData(),
                    QFile::encodeName(entryPath).constData()) != 0) {
        error = QStringLiteral("cannot write %1: %2").arg(entryPath, out.errorString());
        QFile::remove(partial);
        return false;
    }
    return true;
}
