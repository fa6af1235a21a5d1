/*
 * Answers one query document. The two shorter answer overloads forward to the full one with an
 * empty Rollout::Client and a throwaway Tally. The full one parses the query into components and
 * takes the watcher's current catalogue once, so that every component of a query is answered from
 * the same catalogue. It then lets that catalogue append one answer per component between
 * AnswerStart and AnswerEnd, counting offers and, when asked, recording each outcome.
 */
#include "UpdateServer.h"

#include "QueryDocument.h"

namespace {

const QByteArray AnswerStart = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><updates>";
const QByteArray AnswerEnd = "</updates>";

} // namespace

UpdateServer::UpdateServer(const QString &catalogueDir) : watcher(catalogueDir) {}

bool UpdateServer::watchCatalogue(int pollMs, QString &error, bool useInotify)
{
    return watcher.start(pollMs, useInotify, error);
}

bool UpdateServer::answer(const QByteArray &query, QByteArray &document, QString &problem) const
{
    Tally tally;
    return answer(query, document, problem, tally);
}

bool UpdateServer::answer(const QByteArray &query, QByteArray &document, QString &problem,
                          Tally &tally) const
{
    return answer(query, Rollout::Client(), document, problem, tally);
}

bool UpdateServer::answer(const QByteArray &query, const Rollout::Client &client,
                          QByteArray &document, QString &problem, Tally &tally,
                          Outcomes *outcomes) const
{
    // Reset first, so a refused query leaves a zero tally and an empty document rather than values
    // from an earlier call.
    tally = Tally();
    document.clear();
    QList<QueryDocument::Component> components;
    components.reserve(16);
    if (!QueryDocument::read(query, components, problem))
        return false;
    tally.asked = int(components.size());
    std::shared_ptr<const Catalogue> published = watcher.current();
    if (outcomes) {
        outcomes->components.resize(size_t(components.size()));
        outcomes->catalogue = published;
    }
    // For 10 components the reserve is the prologue plus 6000 bytes, capped at maxAnswerBytes.
    document.reserve(qMin(maxAnswerBytes, AnswerStart.size() + 600 * components.size()));
    document += AnswerStart;
    for (qsizetype i = 0; i < components.size(); ++i) {
        const QueryDocument::Component &c = components.at(i);
        if (published->appendAnswer(document, c.project, c.name, c.type, c.version, client,
                                    outcomes ? &outcomes->components[size_t(i)] : nullptr))
            ++tally.offered;
        // Checked after each component with room left for the closing tag, so an answer that
        // passes these checks still fits once AnswerEnd is added; a refusal clears the partial
        // document.
        if (document.size() + AnswerEnd.size() > maxAnswerBytes) {
            problem = QStringLiteral("the answer would exceed %1 bytes").arg(maxAnswerBytes);
            document.clear();
            return false;
        }
    }
    document += AnswerEnd;
    return true;
}
