/*
 * Fills keys from a directory through TrustedKeys, or from one file as a set holding only that
 * file's key.
 */
#include "PublicKeys.h"

#include <QFile>
#include <QFileInfo>

bool PublicKeys::load(const QString &path, TrustedKeys &keys, QString &error)
{
    if (QFileInfo(path).isDir()) {
        keys = TrustedKeys::fromDirectory(path);
        if (keys.isEmpty())
            error = QStringLiteral("%1 holds no public key (*.pub)").arg(path);
        return !keys.isEmpty();
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    MinisignPublicKey key;
    // One byte past MaxFileSize is read, so an oversized file reaches parse longer than the limit
    // instead of cut to fit it.
    if (!MinisignPublicKey::parse(file.read(TrustedKeys::MaxFileSize + 1), key)) {
        error = QStringLiteral("%1 is not a minisign public key").arg(path);
        return false;
    }
    keys = TrustedKeys();
    keys.add(key);
    return true;
}
