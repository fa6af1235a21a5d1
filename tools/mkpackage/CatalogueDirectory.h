#pragma once

#include "Catalogue.h"

#include <QByteArray>
#include <QList>
#include <QString>

// A catalogue directory as its publisher keeps it. The update server reads the entries at its
// top; entries of packages waiting for their signature lie in unsigned/, withdrawn entries in
// withdrawn/, where the server does not look, so that every version ever published stays known.
class CatalogueDirectory
{
public:
    enum class Place { Live, Unsigned, Withdrawn };

    struct Entry
    {
        Place place = Place::Live;
        QString fileName;
        Catalogue::Entry content;

        QString version() const { return content.fields.value(QStringLiteral("version")); }
        // The entry says so; one written before entries said it counts as signed when a
        // signature lies beside its package.
        bool isSigned(const QString &packagesDir) const;
        bool isOf(const QString &project, const QString &name, const QString &type) const;
    };

    explicit CatalogueDirectory(const QString &path) : root(path) {}

    // Reads the entries of the three places, as the server reads entries; those it would leave
    // out are left out. A missing directory holds none; false when one cannot be read.
    bool read(QString &error);
    const QList<Entry> &entries() const { return all; }
    // The newest entry of a component in any place, or null.
    const Entry *newest(const QString &project, const QString &name, const QString &type) const;
    // An entry of the project whose package was signed (live or withdrawn), or null.
    const Entry *signedEntry(const QString &project, const QString &packagesDir) const;

    QString path(Place place, const QString &fileName = QString()) const;
    QString path(const Entry &entry) const { return path(entry.place, entry.fileName); }
    // <project>_<name>_<type>-<version>.xml
    static QString fileName(const QString &project, const QString &name, const QString &type,
                            const QString &version);
    // An entry as the server reads it: the update element with the component's identity and
    // one element per field, the known ones in their usual order.
    static QByteArray text(const Catalogue::Entry &entry);

    // A new entry in a place, complete on disk before it appears under its name.
    bool add(Place place, const Catalogue::Entry &entry, QString &error);
    // An entry moved to another place in one step.
    bool move(const Entry &entry, Place to, QString &error);

private:
    bool readPlace(Place place, QString &error);

    QString root;
    QList<Entry> all;
};
