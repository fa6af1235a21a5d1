#pragma once

#include <QString>

// A component of the client (the application or a plug-in) as the update service knows it.
// Texts are decoded where they enter the program and held as QString from then on.
class Component
{
public:
    Component(const QString &project, const QString &name, const QString &type,
              const QString &version, const QString &description, const QString &copyrights,
              const QString &author, const QString &webpage, const QString &email);

    const QString &getProject() const { return project; }
    const QString &getName() const { return name; }
    const QString &getType() const { return type; }
    const QString &getVersion() const { return version; }
    const QString &getDescription() const { return description; }
    const QString &getCopyrights() const { return copyrights; }
    const QString &getAuthor() const { return author; }
    const QString &getWebpage() const { return webpage; }
    const QString &getEmail() const { return email; }

private:
    QString project;
    QString name;
    QString type;
    QString version;
    QString description;
    QString copyrights;
    QString author;
    QString webpage;
    QString email;
};
