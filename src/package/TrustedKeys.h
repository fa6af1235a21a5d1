#pragma once

#include "package/MinisignPublicKey.h"

#include <QList>
#include <QString>
#include <QStringList>

// The public keys an installation trusts: every minisign public-key file "*.pub" in one
// directory. Any of them may sign a package, so that a new key can ship beside the old one.
class TrustedKeys
{
public:
    // A key file is a few lines; anything larger is not one and is not read.
    static constexpr qint64 MaxFileSize = 4096;

    // Unreadable or malformed files are skipped and named in skippedFiles(); a missing
    // directory holds no keys.
    static TrustedKeys fromDirectory(const QString &dir);

    void add(const MinisignPublicKey &key) { keys.append(key); }
    bool isEmpty() const { return keys.isEmpty(); }
    int size() const { return int(keys.size()); }
    // The keys that carry this key id (one, unless the same key was installed twice).
    QList<MinisignPublicKey> withKeyId(const QByteArray &keyId) const;
    QStringList skippedFiles() const { return skipped; }

private:
    QList<MinisignPublicKey> keys;
    QStringList skipped;
};
