// The update server's reader of a query document, answered from a small catalogue; the answer
// must be one that the updater receives and reads as the server meant it. The server's two
// readers of a query must agree: whatever the fast one takes, the XML reader takes alike.
#include "FuzzExpect.h"
#include "QueryDocument.h"
#include "SampleCatalogue.h"
#include "Update.h"
#include "UpdateAnswer.h"
#include "UpdateServer.h"

#include <QTemporaryDir>

#include <memory>

namespace {

std::unique_ptr<QTemporaryDir> catalogue;
std::unique_ptr<UpdateServer> server;

void expectReadersAgree(const QByteArray &query)
{
    QList<QueryDocument::Component> fast;
    if (!QueryDocument::readPlain(query, fast))
        return;
    QList<QueryDocument::Component> reference;
    QString problem;
    fuzzExpect(QueryDocument::readXml(query, reference, problem),
               "a query the fast reader takes is well-formed XML");
    fuzzExpect(fast == reference, "both readers read the same components");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    catalogue = std::make_unique<QTemporaryDir>();
    fuzzExpect(catalogue->isValid() && SampleCatalogue::write(catalogue->path()),
               "the catalogue is written");
    server = std::make_unique<UpdateServer>(catalogue->path());
    fuzzExpect(server->catalogue().current()->components() == SampleCatalogue::Components,
               "the server reads every entry of the catalogue");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray query(reinterpret_cast<const char *>(data), qsizetype(size));
    expectReadersAgree(query);
    QByteArray document;
    QString problem;
    UpdateServer::Tally tally;
    if (!server->answer(query, document, problem, tally)) {
        fuzzExpect(!problem.isEmpty(), "a refused query says why");
        return 0;
    }
    UpdateAnswer answer;
    answer.append(document);
    fuzzExpect(answer.isComplete(), "the answer to a query is one well-formed document");
    QVector<Update *> updates;
    fuzzExpect(UpdateAnswer::read(answer.data(), updates), "the updater reads the answer");
    fuzzExpect(updates.size() == tally.offered,
               "the updater reads as many updates as the server offered");
    qDeleteAll(updates);
    return 0;
}
