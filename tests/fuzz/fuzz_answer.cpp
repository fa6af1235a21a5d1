// Reception and reading of the update server's answer, its bytes arriving in pieces of any size,
// as the update check receives them.
#include "FuzzExpect.h"
#include "PieceInput.h"
#include "query/Update.h"
#include "query/UpdateAnswer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const PieceInput input(data, size);
    UpdateAnswer answer;
    for (const QByteArray &piece : input.pieces()) {
        answer.append(piece);
        if (answer.isComplete() || answer.hasFailed())
            break;
    }
    fuzzExpect(!(answer.isComplete() && answer.hasFailed()),
               "an answer is complete or failed, never both");
    if (!answer.isComplete())
        return 0;
    fuzzExpect(input.payload().startsWith(answer.data()),
               "a complete answer holds the bytes received, in order");
    QVector<Update *> updates;
    const bool read = UpdateAnswer::read(answer.data(), updates);
    fuzzExpect(read || updates.isEmpty(), "an answer that cannot be read gives no updates");
    for (const Update *update : std::as_const(updates))
        fuzzExpect(update != nullptr, "every update read is a record");
    qDeleteAll(updates);
    return 0;
}
