/*
 * Reads and writes minisign signature files through MinisignLines; parse fills a local object and
 * copies it out only once all four lines have passed, and toFile writes the same four lines back.
 */
#include "package/MinisignSignature.h"

#include "package/MinisignLines.h"

bool MinisignSignature::parse(const QByteArray &file, MinisignSignature &signature)
{
    QList<QByteArray> lines;
    MinisignSignature read;
    QByteArray structure;
    // The second line must decode to exactly 2 + 8 + 64 = 74 bytes and the fourth to 64; each
    // comment keeps whatever follows its prefix.
    if (!MinisignLines::split(file, 4, lines) ||
        !MinisignLines::stripPrefix(lines.at(0), MinisignLines::UntrustedPrefix,
                                    read.untrustedComment) ||
        !MinisignLines::decode(lines.at(1), AlgorithmSize + KeyIdSize + SignatureSize, structure) ||
        !MinisignLines::stripPrefix(lines.at(2), MinisignLines::TrustedPrefix,
                                    read.trustedComment) ||
        !MinisignLines::decode(lines.at(3), SignatureSize, read.globalSignature))
        return false;
    read.algorithm = structure.left(AlgorithmSize);
    read.keyId = structure.mid(AlgorithmSize, KeyIdSize);
    read.signature = structure.mid(AlgorithmSize + KeyIdSize);
    signature = read;
    return true;
}

QByteArray MinisignSignature::toFile() const
{
    return MinisignLines::UntrustedPrefix + untrustedComment + '\n' +
           MinisignLines::encode(algorithm + keyId + signature) + '\n' +
           MinisignLines::TrustedPrefix + trustedComment + '\n' +
           MinisignLines::encode(globalSignature) + '\n';
}
