#include "ComponentsFile.h"

#include "Util.h"

#include <fstream>

void ComponentsFile::addComponent(const Component &component)
{
    components.emplace(
        Util::generateComponentID(component.getProject(), component.getName(), component.getType()),
        component);
}

void ComponentsFile::removeComponent(const std::string &project, const std::string &name,
                                     const std::string &type)
{
    components.erase(Util::generateComponentID(project, name, type));
}

std::string ComponentsFile::text() const
{
    std::string out = "<components>\n";
    for (const auto &entry : components) {
        const Component &c = entry.second;
        out += "<component project='" + c.getProject() + "' ";
        out += "name='" + c.getName() + "' ";
        out += "type='" + c.getType() + "' ";
        out += "version='" + c.getVersion() + "'>\n";
        out += "<description>" + c.getDescription() + "</description>\n";
        out += "<copyrights>" + c.getCopyrights() + "</copyrights>\n";
        out += "<author>" + c.getAuthor() + "</author>\n";
        out += "<webpage>" + c.getWebpage() + "</webpage>\n";
        out += "<email>" + c.getEmail() + "</email>\n";
        out += "</component>";
    }
    out += "</components>";
    return out;
}

bool ComponentsFile::save(const std::string &path) const
{
    const std::string content = text();
    std::ofstream out(path, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!out.is_open())
        return false;
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (out.bad())
        return false;
    out.close();
    return true;
}
