#pragma once

#include "CatalogueWatcher.h"

#include <QByteArray>
#include <QString>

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

    // Reads the catalogue now; watchCatalogue() follows its changes afterwards.
    explicit UpdateServer(const QString &catalogueDir);

    bool watchCatalogue(int pollMs, QString &error, bool useInotify = true);
    const CatalogueWatcher &catalogue() const { return watcher; }
    // An answer larger than this is refused rather than built.
    void setMaxAnswerBytes(qsizetype bytes) { maxAnswerBytes = bytes; }

    // The answer document for a query document; false, with the reason in problem, when the
    // query is malformed or its answer would be too large.
    bool answer(const QByteArray &query, QByteArray &document, QString &problem) const;
    bool answer(const QByteArray &query, QByteArray &document, QString &problem,
                Tally &tally) const;

private:
    CatalogueWatcher watcher;
    qsizetype maxAnswerBytes = DefaultMaxAnswerBytes;
};
