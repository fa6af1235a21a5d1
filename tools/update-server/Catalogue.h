#pragma once

#include "Rollout.h"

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
// An entry may be offered to a share of the clients only (Rollout); a client outside it is
// answered as if the entry did not exist.
class Catalogue
{
public:
    struct Entry
    {
        QString project;
        QString name;
        QString type;
        QMap<QString, QString> fields; // version, description, changelog, link, ...
        int share = Rollout::Everyone; // from the field "rollout"
    };

    // The components and versions as the metrics name them: one label per entry, and one per
    // component for the versions that the catalogue does not hold (version empty).
    struct Label
    {
        QByteArray project;
        QByteArray name;
        QByteArray type;
        QByteArray version;
    };
    // What an answer said about one queried component, as indexes into labels(): the version
    // the client reported and the entry it was offered; -1 for a component not in the
    // catalogue and for no offer.
    struct Outcome
    {
        int reported = -1;
        int offered = -1;
    };

    // Malformed entries (a version out of VersionNumber's grammar among them) are left out and
    // named, with the reason, in problems; null when the directory or one of its entries cannot
    // be read at the moment.
    static std::shared_ptr<const Catalogue> read(const QString &directory, QStringList &problems);

    Catalogue() = default;
    explicit Catalogue(const QList<Entry> &entries);

    int components() const { return int(published.size()); }
    int entries() const { return entryCount; }
    const QList<Label> &labels() const { return labelList; }

    // Appends the request element answering one queried component, named in UTF-8, for one
    // client: the newest entry whose share includes the client, "latest" when that is not newer
    // than the installed version, "noSuchUpdate" when no entry includes the client or the
    // installed version is out of the grammar. True when it offers an update.
    bool appendAnswer(QByteArray &document, const QByteArray &project, const QByteArray &name,
                      const QByteArray &type, const QByteArray &installed,
                      const Rollout::Client &client, Outcome *outcome = nullptr) const;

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
        QByteArray update; // the whole request element
        QByteArray latest; // the request element with the latest marker
        int share = Rollout::Everyone;
        Rollout::Key rollout;
        int label = -1;
    };
    struct Component
    {
        QList<Offer> offers;     // newest first
        QByteArray noSuchUpdate; // the request element for a client that no entry includes
        int otherLabel = -1;     // a version that no entry holds
    };

    static const QByteArray &key(const QByteArray &project, const QByteArray &name,
                                 const QByteArray &type);
    static Offer render(const Entry &entry);
    static QByteArray renderMarker(const Entry &entry, const QString &marker);
    void addLabel(const Entry &entry, const QByteArray &version);
    int reportedLabel(const Component &component, const QByteArray &installed) const;

    QHash<QByteArray, Component> published;
    QList<Label> labelList;
    int entryCount = 0;
};
