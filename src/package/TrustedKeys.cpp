#include "TrustedKeys.h"

#include <QDir>
#include <QFile>

TrustedKeys TrustedKeys::fromDirectory(const QString &dir)
{
    TrustedKeys trusted;
    const QDir directory(dir);
    // QDir::Files leaves out FIFOs and devices, which could block or never end.
    const QStringList names =
        directory.entryList({QStringLiteral("*.pub")}, QDir::Files, QDir::Name);
    for (const QString &name : names) {
        QFile file(directory.filePath(name));
        MinisignPublicKey key;
        QByteArray text;
        if (file.open(QIODevice::ReadOnly))
            text = file.read(MaxFileSize + 1);
        if (text.size() <= MaxFileSize && MinisignPublicKey::parse(text, key))
            trusted.keys.append(key);
        else
            trusted.skipped.append(file.fileName());
    }
    return trusted;
}

QList<MinisignPublicKey> TrustedKeys::withKeyId(const QByteArray &keyId) const
{
    QList<MinisignPublicKey> found;
    for (const MinisignPublicKey &key : keys) {
        if (key.keyId == keyId)
            found.append(key);
    }
    return found;
}
