#pragma once

#include "Update.h"

#include <QByteArray>
#include <QVector>
#include <QXmlStreamReader>

// The update server's answer as it arrives. The server marks no end of its answer: the answer
// is complete at the first moment the bytes received form one well-formed XML document.
// Each piece is fed once to a streaming parser, so receiving stays linear in the answer's size.
class UpdateAnswer
{
public:
    UpdateAnswer() = default;
    UpdateAnswer(const UpdateAnswer &) = delete;
    UpdateAnswer &operator=(const UpdateAnswer &) = delete;

    void append(const QByteArray &piece);
    bool isComplete() const { return complete; }
    const QByteArray &data() const { return buffer; }

    // One Update per request element that carries an update, in document order.
    // The caller owns the records.
    static QVector<Update *> readUpdates(const QByteArray &document);

private:
    QByteArray buffer;
    QXmlStreamReader reader;
    bool complete = false;
};
