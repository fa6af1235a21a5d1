#pragma once

#include "package/MinisignPublicKey.h"

#include <QByteArray>

// A detached signature in minisign's file format, four lines:
//   untrusted comment: <text>
//   base64 of the algorithm, the 8-byte key id and the 64-byte Ed25519 signature
//   trusted comment: <text>
//   base64 of the 64-byte global signature of the signature followed by the trusted comment
// Algorithm "ED" signs the file's BLAKE2b-512 hash, the legacy "Ed" the file itself.
class MinisignSignature
{
public:
    static constexpr int AlgorithmSize = MinisignPublicKey::AlgorithmSize;
    static constexpr int KeyIdSize = MinisignPublicKey::KeyIdSize;
    static constexpr int SignatureSize = 64;
    static constexpr char Hashed[] = "ED";
    static constexpr char Legacy[] = "Ed";

    QByteArray untrustedComment;
    QByteArray algorithm;
    QByteArray keyId;
    QByteArray signature;
    QByteArray trustedComment;
    QByteArray globalSignature;

    // False, leaving signature as it was, when file is not a signature file of minisign's. The
    // algorithm is read, not judged.
    static bool parse(const QByteArray &file, MinisignSignature &signature);
    // The comments must not hold a line break.
    QByteArray toFile() const;

    // What the global signature signs.
    QByteArray signedComment() const { return signature + trustedComment; }
};
