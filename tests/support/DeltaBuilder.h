#pragma once

#include "PackageBuilder.h"

#include <QByteArray>
#include <QList>
#include <QString>

// Writes delta packages for tests: a manifest in its plain shape that names the version the
// package installs over, with "patch" elements (the patch made from the old and the new content
// and both hashes), "keep", "add" and "remove" elements, and the entries they need. Hashes are
// taken with libsodium directly. Elements and entries can also be given as they stand, for
// packages that lie.
class DeltaBuilder
{
public:
    DeltaBuilder(const QByteArray &name, const QByteArray &base, const QByteArray &type = "app",
                 const QByteArray &project = "vesk");

    DeltaBuilder &patch(const QByteArray &path, const QByteArray &name, const QByteArray &from,
                        const QByteArray &to);
    // A "patch" element that names these hashes (in hexadecimal), with this patch as its entry.
    DeltaBuilder &patch(const QByteArray &path, const QByteArray &name, const QByteArray &baseHash,
                        const QByteArray &hash, const QByteArray &patch);
    DeltaBuilder &keep(const QByteArray &path, const QByteArray &name, const QByteArray &content);
    DeltaBuilder &add(const QByteArray &path, const QByteArray &name, const QByteArray &content);
    DeltaBuilder &remove(const QByteArray &path, const QByteArray &name);
    // A "file" element with these attributes, and an archive entry, as they stand.
    DeltaBuilder &element(const QByteArray &attributes);
    DeltaBuilder &entry(const QByteArray &name, const QByteArray &data);

    QByteArray manifest() const;
    // The archive, its manifest named after the component.
    bool write(const QString &path) const;

    // BLAKE2b-512 in hexadecimal, as a manifest names it.
    static QByteArray hashText(const QByteArray &data);
    // The zstd patch from one content to another, with the installer's own parameters.
    static QByteArray patchOf(const QByteArray &from, const QByteArray &to);

private:
    static QByteArray entryName(const QByteArray &path, const QByteArray &name);

    QByteArray project;
    QByteArray name;
    QByteArray type;
    QByteArray base;
    QList<QByteArray> elements;
    PackageBuilder entries;
};
