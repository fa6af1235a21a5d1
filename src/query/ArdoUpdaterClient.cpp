/*
 * Collects one request per component key in a map and writes them all as a query inside
 * "<s><update>" and "</update></s>".
 */
#include "ArdoUpdaterClient.h"

#include "Util.h"

void ArdoUpdaterClient::addRequest(const QString &project, const QString &name, const QString &type,
                                   const QString &version)
{
    const QString id = Util::componentKey(project, name, type);
    // A repeated key keeps the earlier request and its version.
    if (requests.count(id))
        return;
    requests.emplace(id, std::make_unique<Request>(project, name, type, version));
}

void ArdoUpdaterClient::addRequest(const ComponentsFile &file)
{
    for (const auto &entry : file.getComponents()) {
        const Component &c = entry.second;
        addRequest(c.getProject(), c.getName(), c.getType(), c.getVersion());
    }
}

QByteArray ArdoUpdaterClient::getQuery() const
{
    QString query = QStringLiteral("<s><update>");
    // The map iterates in key order, so the query lists components by key, not in the order they
    // were added.
    for (const auto &entry : requests) {
        const Request &r = *entry.second;
        query += QLatin1String("<component ");
        // An empty project, name or type leaves its attribute out; version is always written, even
        // empty. Values go in between single quotes as they are.
        if (!r.getProject().isEmpty())
            query += QLatin1String("project='") + r.getProject() + QLatin1String("' ");
        if (!r.getName().isEmpty())
            query += QLatin1String("name='") + r.getName() + QLatin1String("' ");
        if (!r.getType().isEmpty())
            query += QLatin1String("type='") + r.getType() + QLatin1String("' ");
        query += QLatin1String("version='") + r.getVersion() + QLatin1String("' ");
        query += QLatin1String("/>");
    }
    query += QLatin1String("</update></s>");
    return query.toUtf8();
}
