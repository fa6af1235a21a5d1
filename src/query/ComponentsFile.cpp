/*
 * Keeps components in a map by key and writes them out as one text: a components element holding
 * one component element per entry, with attributes and child elements for its texts.
 */
#include "ComponentsFile.h"

#include "Util.h"

#include <QFile>

void ComponentsFile::addComponent(const Component &component)
{
    // emplace does not replace: adding a component whose key is already filed keeps the earlier
    // one.
    components.emplace(
        Util::componentKey(component.getProject(), component.getName(), component.getType()),
        component);
}

void ComponentsFile::removeComponent(const QString &project, const QString &name,
                                     const QString &type)
{
    // Erasing a key that is not filed does nothing.
    components.erase(Util::componentKey(project, name, type));
}

QByteArray ComponentsFile::text() const
{
    QString out = QStringLiteral("<components>\n");
    // Entries come out in key order, and every attribute and child is written even when empty,
    // unlike in the query.
    for (const auto &entry : components) {
        const Component &c = entry.second;
        out += QLatin1String("<component project='") + c.getProject() + QLatin1String("' ");
        out += QLatin1String("name='") + c.getName() + QLatin1String("' ");
        out += QLatin1String("type='") + c.getType() + QLatin1String("' ");
        out += QLatin1String("version='") + c.getVersion() + QLatin1String("'>\n");
        out +=
            QLatin1String("<description>") + c.getDescription() + QLatin1String("</description>\n");
        out += QLatin1String("<copyrights>") + c.getCopyrights() + QLatin1String("</copyrights>\n");
        out += QLatin1String("<author>") + c.getAuthor() + QLatin1String("</author>\n");
        out += QLatin1String("<webpage>") + c.getWebpage() + QLatin1String("</webpage>\n");
        out += QLatin1String("<email>") + c.getEmail() + QLatin1String("</email>\n");
        out += QLatin1String("</component>");
    }
    out += QLatin1String("</components>");
    return out.toUtf8();
}

bool ComponentsFile::save(const QString &path) const
{
    const QByteArray content = text();
    QFile out(path);
    // Truncate drops earlier content; a short write returns false and leaves the partly written
    // file.
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return out.write(content) == content.size();
}
