#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

// The versions of the installed components, as the client's query document states them: the
// "version" of every "component" element, by component id. An update is offered against these.
class InstalledVersions
{
public:
    static InstalledVersions fromQuery(const QByteArray &query);

    // The version the client reported for the component, or an empty text.
    QString of(const QString &project, const QString &name, const QString &type) const;

private:
    QHash<QString, QString> versions;
};
