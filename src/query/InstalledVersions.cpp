#include "InstalledVersions.h"

#include "Util.h"

#include <QXmlStreamReader>

// Read as far as it is well-formed: what the client stated before a fault still counts.
InstalledVersions InstalledVersions::fromQuery(const QByteArray &query)
{
    InstalledVersions installed;
    QXmlStreamReader reader(query);
    reader.setNamespaceProcessing(false);
    while (!reader.atEnd() && !reader.hasError()) {
        if (reader.readNext() != QXmlStreamReader::StartElement ||
            reader.name() != QLatin1String("component"))
            continue;
        const QXmlStreamAttributes attributes = reader.attributes();
        const QString id = Util::componentKey(attributes.value(QLatin1String("project")).toString(),
                                              attributes.value(QLatin1String("name")).toString(),
                                              attributes.value(QLatin1String("type")).toString());
        // The first element for a component is the one the server answers for.
        if (!installed.versions.contains(id))
            installed.versions.insert(id, attributes.value(QLatin1String("version")).toString());
    }
    return installed;
}

QString InstalledVersions::of(const QString &project, const QString &name,
                              const QString &type) const
{
    return versions.value(Util::componentKey(project, name, type));
}
