#pragma once

#include "Component.h"

#include <map>
#include <string>

// Components filed under their component id; saved as a small XML-like text.
class ComponentsFile
{
public:
    using Map = std::map<std::string, Component>;

    ComponentsFile() = default;

    void addComponent(const Component &component);
    void removeComponent(const std::string &project, const std::string &name,
                         const std::string &type);
    const Map &getComponents() const { return components; }

    // Writes the values byte for byte, without escaping; readers of this file expect that.
    bool save(const std::string &path) const;

private:
    std::string text() const;

    Map components;
};
