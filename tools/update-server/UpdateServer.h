#pragma once

#include "CatalogueWatcher.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <vector>

// The update query protocol without the network: one query document in, the answer document
// out, with one request element per queried component. Safe to call from any thread.
class UpdateServer
{
public:
    static constexpr qsizetype MaxQueryBytes = 64 * 1024;
    static constexpr qsizetype DefaultMaxAnswerBytes = 1024 * 1024;

    struct Tally
    {
        int asked = 0;   // component elements in the query
        int offered = 0; // request elements that carry an update
    };

    // What the answer said about each queried component, in query order, and the catalogue
    // whose labels the outcomes name.
    struct Outcomes
    {
        std::shared_ptr<const Catalogue> catalogue;
        std::vector<Catalogue::Outcome> components;
    };

    // Reads the catalogue now; watchCatalogue() follows its changes afterwards.
    explicit UpdateServer(const QString &catalogueDir);

    bool watchCatalogue(int pollMs, QString &error, bool useInotify = true);
    const CatalogueWatcher &catalogue() const { return watcher; }
    // An answer larger than this is refused rather than built.
    void setMaxAnswerBytes(qsizetype bytes) { maxAnswerBytes = bytes; }

    // The answer document for a query document from a client; false, with the reason in
    // problem, when the query is malformed or its answer would be too large. Without a client,
    // only entries offered to every client are offered.
    bool answer(const QByteArray &query, QByteArray &document, QString &problem) const;
    bool answer(const QByteArray &query, QByteArray &document, QString &problem,
                Tally &tally) const;
    bool answer(const QByteArray &query, const Rollout::Client &client, QByteArray &document,
                QString &problem, Tally &tally, Outcomes *outcomes = nullptr) const;

private:
    CatalogueWatcher watcher;
    qsizetype maxAnswerBytes = DefaultMaxAnswerBytes;
};
