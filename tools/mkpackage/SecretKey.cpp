/*
 * Converts an Ed25519 signing key to and from minisign's secret-key file, and signs with it.
 * toFile lays out the binary record, XORs its tail with a scrypt-derived stream when given a
 * password, and wraps it in two text lines. read reverses that, checking the limits, the checksum
 * and the key's consistency before handing the key out. needsPassword lets a caller look at the
 * derivation field before asking for a password. sign builds the two detached signatures of a
 * minisign signature.
 */
#include "SecretKey.h"

#include "package/MinisignLines.h"
#include "package/SodiumLibrary.h"

#include <QtEndian>

#include <sodium.h>

namespace {

// The layout of the decoded file.
constexpr int AlgorithmAt = 0;
constexpr int DerivationAt = 2;
constexpr int ChecksumAlgorithmAt = 4;
constexpr int SaltAt = 6;
// Each offset follows from the one before. With libsodium's 32-byte salt, OpsLimitAt is 6 + 32 =
// 38, MemLimitAt is 46 and KeyIdAt is 54. The record ends after the key id, the 64 secret bytes
// and the 32-byte checksum.
constexpr int OpsLimitAt = SaltAt + crypto_pwhash_scryptsalsa208sha256_SALTBYTES;
constexpr int MemLimitAt = OpsLimitAt + 8;
constexpr int KeyIdAt = MemLimitAt + 8;
constexpr int SecretAt = KeyIdAt + MinisignPublicKey::KeyIdSize;
constexpr int ChecksumAt = SecretAt + crypto_sign_SECRETKEYBYTES;
constexpr int Size = ChecksumAt + crypto_generichash_BYTES;
// What scrypt encrypts: key id, secret key and checksum.
constexpr int EncryptedSize = Size - KeyIdAt;

// These are compared against the two bytes at DerivationAt and ChecksumAlgorithmAt. NoDerivation
// is two zero bytes rather than an empty array, so that mid(DerivationAt, 2) can match it.
const QByteArray Scrypt("Sc");
const QByteArray NoDerivation(2, '\0');
const QByteArray Blake2b("B2");

unsigned char *bytes(QByteArray &data)
{
    return reinterpret_cast<unsigned char *>(data.data());
}

const unsigned char *bytes(const QByteArray &data)
{
    return reinterpret_cast<const unsigned char *>(data.constData());
}

// Writes eight bytes, least significant first, whatever the host's byte order: 1 GiB (2^30)
// becomes 00 00 00 40 00 00 00 00.
QByteArray littleEndian(quint64 value)
{
    QByteArray data(sizeof value, Qt::Uninitialized);
    qToLittleEndian(value, data.data());
    return data;
}

// Computes an unkeyed 32-byte BLAKE2b over the algorithm tag, key id and secret. read recomputes
// it after decryption, so a wrong password shows up as a mismatch.
QByteArray checksum(const QByteArray &keyId, const QByteArray &secret)
{
    const QByteArray covered = MinisignPublicKey::Algorithm + keyId + secret;
    QByteArray sum(crypto_generichash_BYTES, Qt::Uninitialized);
    crypto_generichash(bytes(sum), size_t(sum.size()), bytes(covered), size_t(covered.size()),
                       nullptr, 0);
    return sum;
}

// Derives exactly EncryptedSize bytes from password and salt, one for each byte that applyStream
// covers. toFile treats a false result as too little memory.
bool scryptStream(const QByteArray &password, const QByteArray &salt, quint64 opsLimit,
                  quint64 memLimit, QByteArray &stream)
{
    stream = QByteArray(EncryptedSize, Qt::Uninitialized);
    return crypto_pwhash_scryptsalsa208sha256(bytes(stream), size_t(stream.size()),
                                              password.constData(), size_t(password.size()),
                                              bytes(salt), opsLimit, size_t(memLimit)) == 0;
}

// XOR is its own inverse, so this same call encrypts in toFile and decrypts in read. data must
// hold at least Size bytes. The stream is wiped afterwards so the derived key does not outlive its
// use.
void applyStream(QByteArray &data, QByteArray &stream)
{
    for (int i = 0; i < EncryptedSize; ++i)
        data[KeyIdAt + i] = char(data.at(KeyIdAt + i) ^ stream.at(i));
    sodium_memzero(stream.data(), size_t(stream.size()));
}

// A key file is the user's own, but its limits decide how much memory and time scrypt takes:
// minisign never sets more than these.
bool reasonableLimits(quint64 opsLimit, quint64 memLimit)
{
    // The caps are four times libsodium's sensitive limits, 4 x 33554432 operations and 4 GiB of
    // memory. A file asking for more is refused before scrypt runs.
    return opsLimit <= 4ULL * crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE &&
           memLimit <= 4ULL * crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE;
}

// The first line must carry the untrusted-comment prefix, and its text is ignored. The second line
// is decoded with Size as the expected length. Any failure gives false.
bool decodeFile(const QByteArray &file, QByteArray &data)
{
    QList<QByteArray> lines;
    QByteArray comment;
    return MinisignLines::split(file, 2, lines) &&
           MinisignLines::stripPrefix(lines.at(0), MinisignLines::UntrustedPrefix, comment) &&
           MinisignLines::decode(lines.at(1), Size, data);
}

} // namespace

// The key id is random rather than derived from the key. The public key that crypto_sign_keypair
// writes is dropped, because it is stored again as the second half of secret.
SecretKey SecretKey::generate()
{
    SodiumLibrary::initialise();
    SecretKey key;
    key.keyId = QByteArray(MinisignPublicKey::KeyIdSize, Qt::Uninitialized);
    randombytes_buf(key.keyId.data(), size_t(key.keyId.size()));
    QByteArray publicKey(crypto_sign_PUBLICKEYBYTES, Qt::Uninitialized);
    key.secret = QByteArray(crypto_sign_SECRETKEYBYTES, Qt::Uninitialized);
    crypto_sign_keypair(bytes(publicKey), bytes(key.secret));
    return key;
}

// Returns false both for a key without a password and for a file that does not decode. In either
// case no password is asked for, and read then reports any problem.
bool SecretKey::needsPassword(const QByteArray &file)
{
    QByteArray data;
    return decodeFile(file, data) && data.mid(DerivationAt, 2) == Scrypt;
}

bool SecretKey::read(const QByteArray &file, const QByteArray &password, SecretKey &key,
                     QString &error)
{
    SodiumLibrary::initialise();
    QByteArray data;
    if (!decodeFile(file, data) || !data.startsWith(MinisignPublicKey::Algorithm)) {
        error = QStringLiteral("not a secret key of minisign's");
        return false;
    }
    if (data.mid(ChecksumAlgorithmAt, 2) != Blake2b) {
        error = QStringLiteral("unsupported checksum algorithm");
        return false;
    }
    const QByteArray derivation = data.mid(DerivationAt, 2);
    if (derivation == Scrypt) {
        // The limits sit before KeyIdAt, outside the encrypted part, so they can be read before
        // the stream that depends on them is derived.
        const quint64 opsLimit = qFromLittleEndian<quint64>(data.constData() + OpsLimitAt);
        const quint64 memLimit = qFromLittleEndian<quint64>(data.constData() + MemLimitAt);
        QByteArray stream;
        if (!reasonableLimits(opsLimit, memLimit)) {
            error = QStringLiteral("the key asks for more scrypt work than minisign ever sets");
            return false;
        }
        if (!scryptStream(password, data.mid(SaltAt, crypto_pwhash_scryptsalsa208sha256_SALTBYTES),
                          opsLimit, memLimit, stream)) {
            error = QStringLiteral("cannot derive a key from the password (out of memory?)");
            return false;
        }
        applyStream(data, stream);
    } else if (derivation != NoDerivation) {
        error = QStringLiteral("unsupported key derivation");
        return false;
    }
    SecretKey read;
    read.keyId = data.mid(KeyIdAt, MinisignPublicKey::KeyIdSize);
    read.secret = data.mid(SecretAt, crypto_sign_SECRETKEYBYTES);
    // minisign leaves the checksum of a key without a password empty.
    if (derivation == Scrypt && checksum(read.keyId, read.secret) != data.mid(ChecksumAt)) {
        error = QStringLiteral("wrong password for that key");
        return false;
    }
    sodium_memzero(data.data(), size_t(data.size()));
    QByteArray publicKey(crypto_sign_PUBLICKEYBYTES, Qt::Uninitialized);
    QByteArray rebuilt(crypto_sign_SECRETKEYBYTES, Qt::Uninitialized);
    // The first 32 bytes of secret are the seed. Rebuilding the full 64-byte key from it and
    // comparing catches a secret whose public half does not match. This is the only check a key
    // without a password gets.
    crypto_sign_seed_keypair(bytes(publicKey), bytes(rebuilt), bytes(read.secret));
    if (rebuilt != read.secret) {
        error = QStringLiteral("the secret key is damaged");
        return false;
    }
    key = read;
    return true;
}

SecretKey::DerivationLimits SecretKey::minisignLimits()
{
    return {crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE,
            crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE};
}

bool SecretKey::toFile(const QByteArray &password, QByteArray &file, QString &error,
                       DerivationLimits limits) const
{
    const bool protect = !password.isEmpty();
    QByteArray salt(crypto_pwhash_scryptsalsa208sha256_SALTBYTES, '\0');
    quint64 opsLimit = 0;
    quint64 memLimit = 0;
    QByteArray stream;
    if (protect) {
        randombytes_buf(salt.data(), size_t(salt.size()));
        opsLimit = limits.operations;
        memLimit = limits.memory;
        // As minisign does: with too little memory, half the work and memory until it fits.
        while (!scryptStream(password, salt, opsLimit, memLimit, stream)) {
            opsLimit /= 2;
            memLimit /= 2;
            // With minisignLimits, memory falls below its minimum first. After six halvings it is
            // 16 MiB, exactly the minimum; a seventh takes it to 8 MiB. So scrypt runs at most
            // seven times before giving up.
            if (opsLimit < crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_MIN ||
                memLimit < crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_MIN) {
                error = QStringLiteral("cannot derive a key from the password (out of memory)");
                return false;
            }
        }
    }
    // The fields are concatenated in the order of the offsets above. Their sizes must match those
    // offsets, or read would find each field in the wrong place.
    QByteArray data = MinisignPublicKey::Algorithm + (protect ? Scrypt : NoDerivation) + Blake2b +
                      salt + littleEndian(opsLimit) + littleEndian(memLimit) + keyId + secret +
                      checksum(keyId, secret);
    // Only the bytes from KeyIdAt on are encrypted. The header, salt and limits stay readable so
    // that read can derive the same stream.
    if (protect)
        applyStream(data, stream);
    const char *comment = protect ? "minisign encrypted secret key" : "minisign secret key";
    file = MinisignLines::UntrustedPrefix + QByteArray(comment) + '\n' +
           MinisignLines::encode(data) + '\n';
    sodium_memzero(data.data(), size_t(data.size()));
    return true;
}

MinisignPublicKey SecretKey::publicKey() const
{
    MinisignPublicKey key;
    key.keyId = keyId;
    // The last 32 of the 64 secret bytes are the public key, so no separate copy is kept.
    key.key = secret.mid(crypto_sign_SECRETKEYBYTES - crypto_sign_PUBLICKEYBYTES);
    return key;
}

MinisignSignature SecretKey::sign(const QByteArray &fileHash,
                                  const QByteArray &trustedComment) const
{
    const auto detached = [this](const QByteArray &message) {
        QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
        crypto_sign_detached(bytes(signature), nullptr, bytes(message),
                             static_cast<unsigned long long>(message.size()), bytes(secret));
        return signature;
    };
    MinisignSignature signature;
    signature.untrustedComment = "signature from vesk-mkpackage secret key";
    signature.algorithm = MinisignSignature::Hashed;
    signature.keyId = keyId;
    signature.signature = detached(fileHash);
    signature.trustedComment = trustedComment;
    // This is computed last, after signature and trustedComment are set, because in minisign's
    // format the global signature covers the file's signature together with the trusted comment.
    signature.globalSignature = detached(signature.signedComment());
    return signature;
}
