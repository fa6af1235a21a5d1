#pragma once

#include <QList>
#include <QMap>
#include <QString>

// The published updates: one XML file per update in a directory, as vesk-mkpackage writes them.
// The directory is read anew for every query, so a published update is offered at once; one
// query reads it once, whatever the number of components it names.
class Catalogue
{
public:
    struct Entry
    {
        QString project;
        QString name;
        QString type;
        QMap<QString, QString> fields; // version, description, changelog, link, ...
    };

    explicit Catalogue(const QString &directory) : directory(directory) {}

    QList<Entry> entries() const;

    // The newest of the entries for a component, or an entry with an empty name when none is.
    static Entry newest(const QList<Entry> &entries, const QString &project, const QString &name,
                        const QString &type);

    // Compares dotted versions part by part as numbers ("1.10" > "1.9"); a missing part is 0.
    static int compareVersions(const QString &left, const QString &right);

    static bool readEntry(const QString &path, Entry &entry);

private:
    QString directory;
};
