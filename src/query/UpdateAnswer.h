#pragma once

#include "query/AnswerStream.h"

#include <QByteArray>
#include <QVector>

class Update;

// The update server's answer as it arrives. The server marks no end of its answer: the answer
// is complete at the first moment the bytes received form one well-formed XML document, and
// has failed once no further bytes can make it one, or once it breaks a bound of AnswerStream.
// Each piece is fed once to a streaming parser, so receiving stays linear in the answer's size.
class UpdateAnswer
{
public:
    UpdateAnswer() = default;
    UpdateAnswer(const UpdateAnswer &) = delete;
    UpdateAnswer &operator=(const UpdateAnswer &) = delete;

    void append(const QByteArray &piece);
    bool isComplete() const { return complete; }
    bool hasFailed() const { return stream.hasFailed(); }
    // The bytes received up to the piece that completed the answer.
    const QByteArray &data() const { return buffer; }

    // Appends one Update per request element that carries an update, in document order, owned
    // by the caller. False, with nothing appended, when the document cannot be read: a reading
    // can reject what the completion check let through (a "]]>" split between two pieces).
    static bool read(const QByteArray &document, QVector<Update *> &updates);
    // The same, for callers that take an answer that cannot be read as one without updates.
    static QVector<Update *> readUpdates(const QByteArray &document);

private:
    AnswerStream stream;
    QByteArray buffer;
    bool complete = false;
};
