#pragma once

#include <QByteArray>
#include <QString>

// A public key in minisign's file format: an untrusted comment line, then the base64 of the
// algorithm "Ed", the 8-byte key id and the 32-byte Ed25519 key.
class MinisignPublicKey
{
public:
    static constexpr int AlgorithmSize = 2;
    static constexpr int KeyIdSize = 8;
    static constexpr int KeySize = 32;
    static constexpr char Algorithm[] = "Ed";

    QByteArray keyId;
    QByteArray key;

    // False, leaving key as it was, when file is not a public-key file of minisign's.
    static bool parse(const QByteArray &file, MinisignPublicKey &key);
    QByteArray toFile() const;

    // A key id as minisign prints it: the 8 bytes read as a little-endian number, in 16
    // hexadecimal digits.
    static QString keyIdText(const QByteArray &keyId);
};
