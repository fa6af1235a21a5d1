#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>

// The published updates, read from a catalogue directory (one XML file per update, as
// vesk-mkpackage writes them) into an index that never changes afterwards: a change of the
// directory gives a new Catalogue. What the server says about a component is rendered once,
// when the catalogue is read, so that answering a query only looks it up and copies it.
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

    // Malformed entries (a version out of VersionNumber's grammar among them) are left out and
    // named, with the reason, in problems; null when the directory or one of its entries cannot
    // be read at the moment.
    static std::shared_ptr<const Catalogue> read(const QString &directory, QStringList &problems);

    Catalogue() = default;
    explicit Catalogue(const QList<Entry> &entries);

    int components() const { return int(offers.size()); }

    // Appends the request element answering one queried component, named in UTF-8; true when
    // it offers an update. An installed version out of the grammar gets noSuchUpdate.
    bool appendAnswer(QByteArray &document, const QByteArray &project, const QByteArray &name,
                      const QByteArray &type, const QByteArray &installed) const;

    // The order of versions that the updater applies too (VersionNumber).
    static int compareVersions(QStringView left, QStringView right);
    static int compareVersions(const QByteArray &left, const QByteArray &right);

    // Catalogue entries are the files named *.xml that do not begin with a dot: a publisher
    // writes an entry under another name and renames it, so that no one reads half of it.
    static bool isEntryName(QStringView fileName);
    // The entry names of the directory, sorted; false, with errno set, when it cannot be listed.
    static bool entryNames(const QString &directory, QStringList &names);

    // Unavailable: the system could not give the file now (out of descriptors, say), which
    // says nothing about the entry.
    enum class EntryRead { Read, Malformed, Unavailable };
    static EntryRead readEntry(const QString &path, Entry &entry, QString &problem);

    // UTF-8 attribute text as it stands in the answer: markup characters and line breaks
    // escaped.
    static void appendEscaped(QByteArray &out, const QByteArray &text);

private:
    struct Offer
    {
        QByteArray version;
        QByteArray update;       // the whole request element
        QByteArray latest;       // the request element with the latest marker
        QByteArray noSuchUpdate; // and with the noSuchUpdate marker
    };

    static const QByteArray &key(const QByteArray &project, const QByteArray &name,
                                 const QByteArray &type);
    static Offer render(const Entry &entry);

    QHash<QByteArray, Offer> offers;
};
