#pragma once

#include <QByteArray>

// A signing key for tests, written with libsodium straight from minisign's description of its
// formats rather than with the project's own signing code, so that the verifier is checked
// against a signer it does not share code with.
class TestSigningKey
{
public:
    // A new random key; with a 32-byte seed, always the same key.
    explicit TestSigningKey(const QByteArray &seed = {});

    QByteArray keyId() const { return id; }
    // The public-key file; another key id gives the same key under that id.
    QByteArray publicKeyFile() const { return publicKeyFile(id); }
    QByteArray publicKeyFile(const QByteArray &keyId) const;

    // A signature file of data's BLAKE2b-512 hash with this trusted comment.
    QByteArray sign(const QByteArray &data, const QByteArray &trustedComment) const;
    // The same of a hash computed elsewhere.
    QByteArray signHash(const QByteArray &hash, const QByteArray &trustedComment) const;
    // A legacy signature file, of data itself (algorithm "Ed").
    QByteArray signLegacy(const QByteArray &data, const QByteArray &trustedComment) const;

private:
    QByteArray signatureFile(const char *algorithm, const QByteArray &message,
                             const QByteArray &trustedComment) const;
    QByteArray detached(const QByteArray &message) const;

    QByteArray id;
    QByteArray publicKey;
    QByteArray secretKey;
};
