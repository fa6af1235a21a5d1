/*
 * Feeds each received piece to a streaming XML parser until the document ends, keeping the raw
 * bytes alongside. Complete documents go to AnswerReader, which builds the Update objects.
 */
#include "query/UpdateAnswer.h"

#include "query/AnswerReader.h"

void UpdateAnswer::append(const QByteArray &piece)
{
    // Pieces that arrive after completion or failure are dropped, so data() ends with the piece
    // that completed the answer.
    if (complete || stream.hasFailed() || !stream.addData(piece))
        return;
    buffer += piece;
    for (;;) {
        const QXmlStreamReader::TokenType type = stream.readNext();
        if (type == QXmlStreamReader::EndDocument) {
            complete = true;
            return;
        }
        // Invalid ends the handling of this piece: either more bytes are needed, or the stream has
        // failed, which the check at the top reports.
        if (type == QXmlStreamReader::Invalid)
            return;
    }
}

bool UpdateAnswer::read(const QByteArray &document, QVector<Update *> &updates)
{
    return AnswerReader::read(document, updates);
}

QVector<Update *> UpdateAnswer::readUpdates(const QByteArray &document)
{
    QVector<Update *> updates;
    read(document, updates);
    return updates;
}
