#pragma once

#include "query/AnswerStream.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <array>
#include <memory>
#include <vector>

class Update;

// Reads the updates out of a complete answer in one pass over its tokens, so that its time and
// memory stay linear in the answer's size. Every "request" element counts, at any depth and in
// document order; of its direct children, the markers say it carries no update, and the first
// child of a field's name holds that field: all character data inside it.
class AnswerReader
{
public:
    // The texts of the records taken together: fields that do not nest in one another never
    // hold more than the answer's size.
    static constexpr qsizetype MaxTextLength = AnswerStream::MaxBytes;
    // Far more requests than any client has components: beyond it, an answer is not one. (16
    // MiB of empty requests would otherwise become 1.7 million records, over 500 MB.)
    static constexpr qsizetype MaxRequests = 100000;

    // Appends one Update per request element that carries an update, in document order, owned
    // by the caller. False, with nothing appended, when the document is not a complete answer
    // by the rules of AnswerStream, its texts would exceed MaxTextLength or its requests
    // MaxRequests.
    static bool read(const QByteArray &document, QVector<Update *> &updates);

private:
    enum Field {
        Version,
        Description,
        Copyrights,
        Webpage,
        Email,
        Changelog,
        Link,
        Author,
        Critical,
        Timestamp,
        FieldCount
    };

    // A request element while it is open; its update takes its place among the others when it
    // ends.
    struct OpenRequest
    {
        size_t place = 0;
        QString project;
        QString name;
        QString type;
        std::array<QString, FieldCount> texts;
        std::array<bool, FieldCount> seen{};
        bool carriesUpdate = true;
    };

    // A field of an open request, by their positions.
    struct FieldSlot
    {
        int request = -1;
        int field = -1;
        bool isSet() const { return field >= 0; }
    };

    // An element that is open: whether it is a request, and the field of its parent request
    // that it holds.
    struct OpenElement
    {
        bool isRequest = false;
        FieldSlot field;
    };

    explicit AnswerReader(const QByteArray &document);
    bool readTokens();
    bool startElement();
    void endElement();
    bool characters();
    FieldSlot fieldOf(int parent, QStringView childName);
    void startRequest();
    void endRequest();

    AnswerStream stream;
    // One place per request element in document order; empty for those without an update.
    std::vector<std::unique_ptr<Update>> found;
    std::vector<OpenRequest> openRequests;
    std::vector<OpenElement> open;
    std::vector<FieldSlot> openFields;
    qsizetype textLength = 0;
};
