#pragma once

#include "query/ComponentsFile.h"
#include "query/Request.h"

#include <QByteArray>
#include <QString>

#include <map>
#include <memory>

// Builds the query document that names the installed components for the update server.
class ArdoUpdaterClient
{
public:
    ArdoUpdaterClient() = default;
    ArdoUpdaterClient(const ArdoUpdaterClient &) = delete;
    ArdoUpdaterClient &operator=(const ArdoUpdaterClient &) = delete;

    // The first request filed for a component id stays; later ones are dropped.
    void addRequest(const QString &project, const QString &name, const QString &type,
                    const QString &version);
    void addRequest(const ComponentsFile &file);

    // The document as it goes over the wire: UTF-8.
    QByteArray getQuery() const;

private:
    std::map<QString, std::unique_ptr<Request>> requests;
};
