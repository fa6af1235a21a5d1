/*
 * Wraps QXmlStreamReader with a byte count and a nesting depth, so limits are checked as data
 * arrives and token by token; once refused, every later call fails.
 */
#include "query/AnswerStream.h"

AnswerStream::AnswerStream()
{
    xml.setNamespaceProcessing(false);
}

bool AnswerStream::addData(const QByteArray &bytes)
{
    // Comparing against the remaining room avoids overflowing received plus the new size.
    if (refused || bytes.size() > MaxBytes - received) {
        refused = true;
        return false;
    }
    received += bytes.size();
    xml.addData(bytes);
    return true;
}

QXmlStreamReader::TokenType AnswerStream::readNext()
{
    if (refused)
        return QXmlStreamReader::Invalid;
    const QXmlStreamReader::TokenType type = xml.readNext();
    if (type == QXmlStreamReader::StartElement)
        ++depth;
    else if (type == QXmlStreamReader::EndElement)
        --depth;
    // Checked after each token: the depth rule trips on the start tag that opens level MaxDepth +
    // 1.
    if (breaksARule()) {
        refused = true;
        return QXmlStreamReader::Invalid;
    }
    return type;
}

bool AnswerStream::breaksARule() const
{
    return depth > MaxDepth ||
           (xml.tokenType() == QXmlStreamReader::DTD && !xml.entityDeclarations().isEmpty());
}

bool AnswerStream::needsMoreData() const
{
    return !refused && xml.error() == QXmlStreamReader::PrematureEndOfDocumentError;
}

bool AnswerStream::hasFailed() const
{
    return refused || (xml.hasError() && !needsMoreData());
}
