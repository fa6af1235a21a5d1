/*
 * Builds the package, trusted comment, signature file and public key file that the signature
 * target checks against, using two fixed test keys that are each created once on first use.
 * seeds() derives good, altered and broken inputs from them.
 */
#include "SampleSignature.h"

#include "TestSigningKey.h"

namespace {

const TestSigningKey &trusted()
{
    // The function-local static is built on the first call only, and its initialisation is
    // thread-safe.
    static const TestSigningKey key(QByteArray(32, '\x2a'));
    return key;
}

const TestSigningKey &stranger()
{
    static const TestSigningKey key(QByteArray(32, '\x17'));
    return key;
}

} // namespace

QByteArray SampleSignature::package()
{
    return QByteArray("PK\x03\x04 a sample package\n").repeated(40);
}

QString SampleSignature::comment()
{
    return QStringLiteral("vesk-package project=vesk name=core type=app version=1.1");
}

QByteArray SampleSignature::publicKeyFile()
{
    return trusted().publicKeyFile();
}

QByteArray SampleSignature::signatureFile()
{
    return trusted().sign(package(), comment().toUtf8());
}

QList<QByteArray> SampleSignature::seeds()
{
    const QByteArray good = signatureFile();
    const QByteArray other = "vesk-package project=vesk name=chat type=plugin version=1.1";
    // The signature variants are: the good one, one with CRLF line ends, one missing its last
    // byte, the legacy form, one with another comment, one over another package, one by the other
    // key, one cut in half, and one whose first line is replaced by a 4000-byte comment. Key files
    // follow, then a header-only key file and an empty input.
    return {
        good,
        QByteArray(good).replace("\n", "\r\n"),
        good.chopped(1),
        trusted().signLegacy(package(), comment().toUtf8()),
        trusted().sign(package(), other),
        trusted().sign("another package", comment().toUtf8()),
        stranger().sign(package(), comment().toUtf8()),
        good.left(good.size() / 2),
        "untrusted comment: " + QByteArray(4000, 'x') + good.mid(good.indexOf('\n')),
        publicKeyFile(),
        trusted().publicKeyFile(QByteArray(8, '\0')),
        stranger().publicKeyFile(),
        "untrusted comment: minisign public key\n",
        {},
    };
}
