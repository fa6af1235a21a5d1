#include "Catalogue.h"

#include <QDir>
#include <QFile>
#include <QXmlStreamReader>

int Catalogue::compareVersions(const QString &left, const QString &right)
{
    const QStringList a = left.split(QLatin1Char('.'));
    const QStringList b = right.split(QLatin1Char('.'));
    for (int i = 0; i < qMax(a.size(), b.size()); ++i) {
        const QString x = a.value(i, QStringLiteral("0"));
        const QString y = b.value(i, QStringLiteral("0"));
        bool xNumber = false;
        bool yNumber = false;
        const qulonglong xValue = x.toULongLong(&xNumber);
        const qulonglong yValue = y.toULongLong(&yNumber);
        if (xNumber && yNumber) {
            if (xValue != yValue)
                return xValue < yValue ? -1 : 1;
        } else if (const int order = x.compare(y); order != 0) {
            return order < 0 ? -1 : 1;
        }
    }
    return 0;
}

bool Catalogue::readEntry(const QString &path, Entry &entry)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QXmlStreamReader reader(&file);
    if (!reader.readNextStartElement() || reader.name() != QLatin1String("update"))
        return false;
    entry.project = reader.attributes().value(QLatin1String("project")).toString();
    entry.name = reader.attributes().value(QLatin1String("name")).toString();
    entry.type = reader.attributes().value(QLatin1String("type")).toString();
    while (reader.readNextStartElement())
        entry.fields.insert(reader.name().toString(), reader.readElementText());
    return !reader.hasError() && !entry.name.isEmpty();
}

QList<Catalogue::Entry> Catalogue::entries() const
{
    QList<Entry> result;
    const QStringList files = QDir(directory).entryList({QStringLiteral("*.xml")}, QDir::Files);
    for (const QString &file : files) {
        Entry entry;
        if (readEntry(directory + QLatin1Char('/') + file, entry))
            result.append(entry);
    }
    return result;
}

Catalogue::Entry Catalogue::newest(const QList<Entry> &entries, const QString &project,
                                   const QString &name, const QString &type)
{
    Entry best;
    for (const Entry &entry : entries) {
        if (entry.project != project || entry.name != name || entry.type != type)
            continue;
        if (best.name.isEmpty() ||
            compareVersions(entry.fields.value(QStringLiteral("version")),
                            best.fields.value(QStringLiteral("version"))) > 0)
            best = entry;
    }
    return best;
}
