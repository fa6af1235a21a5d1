#pragma once

#include <QByteArray>
#include <QXmlStreamReader>

// The update server's answer as XML tokens, under the rules that its reception and its reading
// share, so that an answer received as complete is one that the reading takes as well:
// no namespace processing (a prefix is part of a name), at most MaxBytes bytes, elements nested
// at most MaxDepth deep, and no entity declarations, whose expansion would let a small answer
// cost any amount of time and memory. An answer that breaks a rule fails like malformed XML.
class AnswerStream
{
public:
    static constexpr qsizetype MaxBytes = 16 * 1024 * 1024;
    static constexpr int MaxDepth = 256;

    AnswerStream();
    AnswerStream(const AnswerStream &) = delete;
    AnswerStream &operator=(const AnswerStream &) = delete;

    // False, and the answer has failed, when the bytes would make it larger than MaxBytes.
    bool addData(const QByteArray &bytes);
    // The next token; Invalid when the bytes so far end within a token or the answer has failed.
    QXmlStreamReader::TokenType readNext();
    bool needsMoreData() const;
    bool hasFailed() const;
    // The current token's name, attributes and text.
    const QXmlStreamReader &token() const { return xml; }

private:
    bool breaksARule() const;

    QXmlStreamReader xml;
    qsizetype received = 0;
    int depth = 0;
    bool refused = false;
};
