/*
 * Reads and writes minisign public-key files through MinisignLines: parse checks the two-line
 * layout and the decoded structure before splitting out key id and key, and toFile writes them
 * back in that layout.
 */
#include "package/MinisignPublicKey.h"

#include "package/MinisignLines.h"

#include <algorithm>

bool MinisignPublicKey::parse(const QByteArray &file, MinisignPublicKey &key)
{
    QList<QByteArray> lines;
    QByteArray comment;
    QByteArray structure;
    // The second line must decode to exactly 2 + 8 + 32 = 42 bytes beginning with "Ed"; key is
    // written only after every check passes.
    if (!MinisignLines::split(file, 2, lines) ||
        !MinisignLines::stripPrefix(lines.at(0), MinisignLines::UntrustedPrefix, comment) ||
        !MinisignLines::decode(lines.at(1), AlgorithmSize + KeyIdSize + KeySize, structure) ||
        !structure.startsWith(Algorithm))
        return false;
    key.keyId = structure.mid(AlgorithmSize, KeyIdSize);
    key.key = structure.mid(AlgorithmSize + KeyIdSize);
    return true;
}

QByteArray MinisignPublicKey::toFile() const
{
    return MinisignLines::UntrustedPrefix + QByteArray("minisign public key ") +
           keyIdText(keyId).toLatin1() + '\n' + MinisignLines::encode(Algorithm + keyId + key) +
           '\n';
}

QString MinisignPublicKey::keyIdText(const QByteArray &keyId)
{
    // Reversing prints the little-endian id most significant byte first: bytes 01 02 … 08 give
    // "0807060504030201".
    QByteArray bigEndian = keyId;
    std::reverse(bigEndian.begin(), bigEndian.end());
    return QString::fromLatin1(bigEndian.toHex().toUpper());
}
