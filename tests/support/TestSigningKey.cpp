/*
 * Builds minisign key and signature files from a libsodium Ed25519 key pair. Each signature file
 * holds an algorithm tag, the 8-byte key id and a detached signature of the message. It then holds
 * the trusted comment and a second signature over the first signature followed by that comment.
 */
#include "TestSigningKey.h"

#include <sodium.h>

namespace {

unsigned char *bytes(QByteArray &data)
{
    return reinterpret_cast<unsigned char *>(data.data());
}

const unsigned char *bytes(const QByteArray &data)
{
    return reinterpret_cast<const unsigned char *>(data.constData());
}

QByteArray blake2b512(const QByteArray &data)
{
    // crypto_generichash_BYTES_MAX is 64 bytes, so this is an unkeyed BLAKE2b-512.
    QByteArray hash(crypto_generichash_BYTES_MAX, Qt::Uninitialized);
    crypto_generichash(bytes(hash), size_t(hash.size()), bytes(data), size_t(data.size()), nullptr,
                       0);
    return hash;
}

} // namespace

TestSigningKey::TestSigningKey(const QByteArray &seed)
    : id(8, Qt::Uninitialized), publicKey(crypto_sign_PUBLICKEYBYTES, Qt::Uninitialized),
      secretKey(crypto_sign_SECRETKEYBYTES, Qt::Uninitialized)
{
    if (sodium_init() < 0)
        qFatal("libsodium cannot be initialised");
    // Any other seed size, the empty default included, gives a random key pair and a random id.
    if (seed.size() == crypto_sign_SEEDBYTES) {
        crypto_sign_seed_keypair(bytes(publicKey), bytes(secretKey), bytes(seed));
        // The id is the first 8 bytes of the seed's hash, so a given seed also gives the same id
        // each time.
        id = blake2b512(seed).left(8);
    } else {
        crypto_sign_keypair(bytes(publicKey), bytes(secretKey));
        randombytes_buf(id.data(), size_t(id.size()));
    }
}

QByteArray TestSigningKey::publicKeyFile(const QByteArray &keyId) const
{
    return "untrusted comment: minisign public key\n" + ("Ed" + keyId + publicKey).toBase64() +
           "\n";
}

QByteArray TestSigningKey::sign(const QByteArray &data, const QByteArray &trustedComment) const
{
    return signHash(blake2b512(data), trustedComment);
}

QByteArray TestSigningKey::signHash(const QByteArray &hash, const QByteArray &trustedComment) const
{
    // "ED" signs the 64-byte hash it is given, while "Ed" in signLegacy signs the raw data.
    return signatureFile("ED", hash, trustedComment);
}

QByteArray TestSigningKey::signLegacy(const QByteArray &data,
                                      const QByteArray &trustedComment) const
{
    return signatureFile("Ed", data, trustedComment);
}

QByteArray TestSigningKey::signatureFile(const char *algorithm, const QByteArray &message,
                                         const QByteArray &trustedComment) const
{
    const QByteArray signature = detached(message);
    // The first base64 line encodes 74 bytes: two of algorithm, eight of id and 64 of signature.
    return "untrusted comment: signature from a test key\n" +
           (algorithm + id + signature).toBase64() + "\ntrusted comment: " + trustedComment + "\n" +
           detached(signature + trustedComment).toBase64() + "\n";
}

QByteArray TestSigningKey::detached(const QByteArray &message) const
{
    QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
    crypto_sign_detached(bytes(signature), nullptr, bytes(message),
                         static_cast<unsigned long long>(message.size()), bytes(secretKey));
    return signature;
}
