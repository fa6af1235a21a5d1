#include "ArdoUpdaterClient.h"

#include "Util.h"

void ArdoUpdaterClient::addRequest(const std::string &project, const std::string &name,
                                   const std::string &type, const std::string &version)
{
    const std::string id = Util::generateComponentID(project, name, type);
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

std::string ArdoUpdaterClient::getQuery() const
{
    std::string query = "<s><update>";
    for (const auto &entry : requests) {
        const Request &r = *entry.second;
        query += "<component ";
        if (!r.getProject().empty())
            query += "project='" + r.getProject() + "' ";
        if (!r.getName().empty())
            query += "name='" + r.getName() + "' ";
        if (!r.getType().empty())
            query += "type='" + r.getType() + "' ";
        query += "version='" + r.getVersion() + "' ";
        query += "/>";
    }
    query += "</update></s>";
    return query;
}
