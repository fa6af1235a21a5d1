// The reader of what the client prints in its update query mode.
#include "FuzzExpect.h"
#include "query/ClientOutput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray output(reinterpret_cast<const char *>(data), qsizetype(size));
    const QByteArray document = ClientOutput::queryDocument(output);
    // An empty result means no query document was found in the output, so there is nothing to
    // check.
    if (document.isEmpty())
        return 0;
    fuzzExpect(document.startsWith("<s>") && document.endsWith("</s>"),
               "the query document keeps its markers");
    fuzzExpect(!document.contains('\0'), "the query document holds no NUL byte");
    // Strips the 3-byte opening and 4-byte closing markers: for "<s>ab</s>", size 9, mid(3, 2)
    // gives "ab".
    const QByteArray body = document.mid(3, document.size() - 7);
    fuzzExpect(output.contains("<s>" + body), "the query document is what the client printed");
    return 0;
}
