#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The components a query document names. The document is the one the client prints: from its
// "<s>" marker on, an XML document whose component elements, at any depth, name the installed
// components in their attributes.
class QueryDocument
{
public:
    struct Component
    {
        // UTF-8; missing attributes are empty.
        QByteArray project;
        QByteArray name;
        QByteArray type;
        QByteArray version;

        bool operator==(const Component &other) const
        {
            return project == other.project && name == other.name && type == other.type &&
                   version == other.version;
        }
    };

    // The components in document order; false, with the reason in problem, when the document
    // is not well-formed. Components may share the bytes of the query, which must outlive them.
    static bool read(const QByteArray &query, QList<Component> &components, QString &problem);

    // The two ways read() takes. The plain reader knows only the form the client prints
    // (the attributes project, name, type and version, each once, in apostrophes, white space
    // between them, no entities, no white space between elements, printable ASCII) and gives up
    // on anything else; the XML reader reads every well-formed document. Where the plain reader
    // succeeds, both must give the same components.
    static bool readPlain(const QByteArray &query, QList<Component> &components);
    static bool readXml(const QByteArray &query, QList<Component> &components, QString &problem);
};
