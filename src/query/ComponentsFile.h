#pragma once

#include "Component.h"

#include <QString>

#include <map>

// Components filed under their key (Util::componentKey); saved as a small XML-like text.
class ComponentsFile
{
public:
    using Map = std::map<QString, Component>;

    ComponentsFile() = default;

    void addComponent(const Component &component);
    void removeComponent(const QString &project, const QString &name, const QString &type);
    const Map &getComponents() const { return components; }

    // Writes the values as UTF-8, without escaping; readers of this file expect that.
    bool save(const QString &path) const;

private:
    QByteArray text() const;

    Map components;
};
