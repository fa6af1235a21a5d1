/*
 * Checks a package's minisign signature against the trusted keys and the trusted comment naming
 * the package. trustedComment builds the expected comment from identity and version; verify parses
 * the signature file, picks the keys with its key id, checks both Ed25519 signatures with
 * libsodium, and only then compares the comment.
 */
#include "PackageSignature.h"

#include "MinisignSignature.h"
#include "SodiumLibrary.h"
#include "TrustedKeys.h"

#include <sodium.h>

namespace {

const char NotSigned[] = QT_TRANSLATE_NOOP("translation", "The package is not signed.");
const char NotValid[] =
    QT_TRANSLATE_NOOP("translation", "The signature of the package is not valid.");
const char LegacySignature[] =
    QT_TRANSLATE_NOOP("translation", "The package has a legacy signature of the whole "
                                     "file (algorithm Ed), which is no longer accepted.");
const char UnknownKey[] = QT_TRANSLATE_NOOP(
    "translation",
    "The package is signed with key %1, which is not among the trusted update keys.");
const char OtherComponent[] = QT_TRANSLATE_NOOP(
    "translation", "The package is signed for another component or version (%1).");

QString commentValue(const QString &value)
{
    QString encoded;
    for (const QChar c : value) {
        // Blanks, "=", "%" and controls become "%" and uppercase hex, so a value cannot start
        // another field: "my app" becomes "my%20app".
        if (c == QLatin1Char(' ') || c == QLatin1Char('=') || c == QLatin1Char('%') ||
            c.unicode() < 0x20 || c.unicode() == 0x7f)
            encoded +=
                QLatin1Char('%') +
                QString::number(c.unicode(), 16).toUpper().rightJustified(2, QLatin1Char('0'));
        else
            encoded += c;
    }
    return encoded;
}

bool signs(const MinisignPublicKey &key, const QByteArray &signature, const QByteArray &message)
{
    // libsodium returns 0 only for a valid signature of message under key.
    return crypto_sign_verify_detached(
               reinterpret_cast<const unsigned char *>(signature.constData()),
               reinterpret_cast<const unsigned char *>(message.constData()),
               static_cast<unsigned long long>(message.size()),
               reinterpret_cast<const unsigned char *>(key.key.constData())) == 0;
}

// Both signatures must hold: the one of the hash proves the archive, the global one the trusted
// comment that names what the archive is.
bool signedByOneOf(const QList<MinisignPublicKey> &keys, const MinisignSignature &signature,
                   const QByteArray &fileHash)
{
    // Several trusted keys may share a key id, so each candidate is tried.
    for (const MinisignPublicKey &key : keys) {
        if (signs(key, signature.signature, fileHash) &&
            signs(key, signature.globalSignature, signature.signedComment()))
            return true;
    }
    return false;
}

} // namespace

QString PackageSignature::trustedComment(const QString &project, const QString &name,
                                         const QString &type, const QString &version,
                                         const QString &base)
{
    QString comment = QStringLiteral("vesk-package project=%1 name=%2 type=%3 version=%4")
                          .arg(commentValue(project), commentValue(name), commentValue(type),
                               commentValue(version));
    // base is added only when non-empty, so other comments end at the version.
    if (!base.isEmpty())
        comment += QLatin1String(" base=") + commentValue(base);
    return comment;
}

PackageFailure PackageSignature::verify(const QByteArray &fileHash, const QByteArray &signatureFile,
                                        const TrustedKeys &keys, const QString &expectedComment)
{
    // libsodium must be initialised before crypto_sign_verify_detached runs.
    SodiumLibrary::initialise();
    if (signatureFile.isEmpty())
        return {NotSigned, {}};
    MinisignSignature signature;
    if (signatureFile.size() > MaxFileSize || !MinisignSignature::parse(signatureFile, signature))
        return {NotValid, {}};
    // The legacy whole-file algorithm gets its own message; any algorithm other than "ED" is
    // simply invalid.
    if (signature.algorithm == MinisignSignature::Legacy)
        return {LegacySignature, {}};
    if (signature.algorithm != MinisignSignature::Hashed)
        return {NotValid, {}};
    const QList<MinisignPublicKey> candidates = keys.withKeyId(signature.keyId);
    if (candidates.isEmpty())
        return {UnknownKey, {MinisignPublicKey::keyIdText(signature.keyId)}};
    if (!signedByOneOf(candidates, signature, fileHash))
        return {NotValid, {}};
    // The comment is compared only after the global signature proved it, so the text shown in the
    // failure is the signer's own.
    if (signature.trustedComment != expectedComment.toUtf8())
        return {OtherComponent, {QString::fromUtf8(signature.trustedComment)}};
    return {};
}
