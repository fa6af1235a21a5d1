/*
 * Holds the project, name, type and version of one installed component, unchanged, for
 * ArdoUpdaterClient to write into the query.
 */
#pragma once

#include <QString>

// One installed component as it enters a query.
class Request
{
public:
    Request(const QString &project, const QString &name, const QString &type,
            const QString &version);

    const QString &getProject() const { return project; }
    const QString &getName() const { return name; }
    const QString &getType() const { return type; }
    const QString &getVersion() const { return version; }

private:
    QString project;
    QString name;
    QString type;
    QString version;
};
