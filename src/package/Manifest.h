#pragma once

#include <QList>
#include <QString>
#include <QStringList>

class QIODevice;

// The manifest of an update package, read whole before anything of it is carried out: a
// package whose manifest is damaged or names no file must fail while nothing is touched yet.
class Manifest
{
public:
    struct Identity
    {
        QString project;
        QString name;
        QString type;
    };

    // One "file" element. A missing attribute is empty; the action is in lower case. In a delta
    // package, baseHash ("base-blake2b") is the hash of the installed file a "patch" element
    // patches, and hash ("blake2b") that of the file a "patch" element gives or a "keep"
    // element finds: BLAKE2b-512, as it is read, in hexadecimal.
    struct File
    {
        QString path;
        QString name;
        QString action;
        QString baseHash = {};
        QString hash = {};
    };

    // Why an identity claim of the manifest does not fit the update: the catalogue text of the
    // first mismatch in document order, or null.
    const char *mismatch(const Identity &update) const;

    // False when the document is not well-formed XML or a "file" element has no name.
    bool read(QIODevice &device);

    const QList<File> &files() const { return fileElements; }
    // The "base" attribute of every "package" start tag that has one, in order: the version a
    // delta package installs over.
    const QStringList &bases() const { return baseClaims; }

private:
    // Every attribute of every "package" start tag that names an identity field, in order:
    // the field ("project", "name" or "type") and its value.
    QList<QPair<QString, QString>> claims;
    QList<File> fileElements;
    QStringList baseClaims;
};
