#pragma once

#include "ComponentsFile.h"
#include "Request.h"

#include <map>
#include <memory>
#include <string>

// Builds the query document that names the installed components for the update server.
class ArdoUpdaterClient
{
public:
    ArdoUpdaterClient() = default;
    ArdoUpdaterClient(const ArdoUpdaterClient &) = delete;
    ArdoUpdaterClient &operator=(const ArdoUpdaterClient &) = delete;

    // The first request filed for a component id stays; later ones are dropped.
    void addRequest(const std::string &project, const std::string &name, const std::string &type,
                    const std::string &version);
    void addRequest(const ComponentsFile &file);

    std::string getQuery() const;

private:
    std::map<std::string, std::unique_ptr<Request>> requests;
};
