#pragma once

#include "package/MinisignPublicKey.h"
#include "package/MinisignSignature.h"

#include <QByteArray>
#include <QString>

// An Ed25519 signing key in minisign's secret-key file format: an untrusted comment line, then
// the base64 of "Ed", the key derivation ("Sc" for scrypt, two zero bytes for none), the checksum
// algorithm "B2", the scrypt salt and limits, and the key id, the 64-byte secret key and a
// BLAKE2b-256 checksum of the three before them. With a password, those last three are encrypted
// with a stream that scrypt derives from it.
class SecretKey
{
public:
    // How much work and memory scrypt spends deriving the stream from a password. A file states
    // the limits it was written with, and reading it spends them again.
    struct DerivationLimits
    {
        quint64 operations;
        quint64 memory;
    };
    // minisign's: seconds and a GiB of memory, as a key that guards releases deserves.
    static DerivationLimits minisignLimits();

    static SecretKey generate();

    // Whether file is a protected key, so that a password is asked for only when one is needed.
    static bool needsPassword(const QByteArray &file);
    // Reads file, decrypting it with password when it is protected.
    static bool read(const QByteArray &file, const QByteArray &password, SecretKey &key,
                     QString &error);
    // The file, protected by password unless password is empty. Other limits than minisign's
    // are for tests, which would otherwise spend seconds on every key.
    bool toFile(const QByteArray &password, QByteArray &file, QString &error,
                DerivationLimits limits = minisignLimits()) const;

    MinisignPublicKey publicKey() const;
    // Signs the BLAKE2b-512 hash of a file with this trusted comment (one line).
    MinisignSignature sign(const QByteArray &fileHash, const QByteArray &trustedComment) const;

private:
    QByteArray keyId;
    QByteArray secret; // the 32-byte seed, then the public key
};
