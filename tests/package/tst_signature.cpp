/*
 * Tests the verification of package signatures in minisign's format, the loading of trusted public
 * keys from a directory, the building of the trusted comment and the streaming BLAKE2b-512 hash
 * the verifier checks. Table-driven slots fill rows of keys, data, signature and expected outcome.
 * The matching test slot writes each row's keys as files into a temporary directory, loads them
 * with TrustedKeys, hashes the data and calls PackageSignature::verify. Refusal rows compare the
 * failure message word for word, so the constants and builders below must match the verifier's
 * wording exactly. Most refusal rows start from one good signature and change a single line or
 * byte of it.
 */
#include "Sandbox.h"
#include "TestFiles.h"
#include "TestSigningKey.h"

#include "Blake2bHash.h"
#include "MinisignPublicKey.h"
#include "MinisignSignature.h"
#include "PackageSignature.h"
#include "TrustedKeys.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sodium.h>
#include <sys/stat.h>

namespace {

// The trusted comment every refusal passes as the expected one. A row signed with any other
// comment must fail with otherComponent, not with notValid.
const QByteArray Comment = "vesk-package project=vesk name=core type=app version=1.1";

// These texts are compared exactly against PackageFailure::message(), so any change of wording in
// the verifier must be made here too.
const char NotSigned[] = "The package is not signed.";
const char NotValid[] = "The signature of the package is not valid.";
const char Legacy[] = "The package has a legacy signature of the whole file (algorithm Ed), which "
                      "is no longer accepted.";

// Expected message for a signer whose key id is not trusted. The id is rendered by keyIdText,
// which keyIdReadsAsMinisignPrintsIt checks against the hex text minisign prints.
QString unknownKey(const QByteArray &keyId)
{
    return QStringLiteral("The package is signed with key %1, which is not among the trusted "
                          "update keys.")
        .arg(MinisignPublicKey::keyIdText(keyId));
}

// The message quotes the comment that was signed, so the row's own comment text appears in it, a
// trailing space included.
QString otherComponent(const QByteArray &comment)
{
    return QStringLiteral("The package is signed for another component or version (%1).")
        .arg(QString::fromUtf8(comment));
}

// Made by Debian's minisign 0.11 (minisign -G -W; minisign -S [-l] -t "<Comment>" on a file
// holding KnownMessage): the verifier must read what that tool writes, byte for byte.
const QByteArray KnownMessage = "Vesk known answer\n";
// Used by the "made by minisign" acceptance row, by the high-byte base64 refusal and by
// keyIdReadsAsMinisignPrintsIt, which also checks that parsing and writing it back gives the same
// bytes.
const QByteArray KnownPublicKey = "untrusted comment: minisign public key 1844BBD859B61A10\n"
                                  "RWQQGrZZ2LtEGAUMVJO36GPYrJoCGONPDKwOrD/CTZp/eLFM2SQOR44f\n";
const QByteArray KnownSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RUQQGrZZ2LtEGJo97FmZB/ubMyUAv2V+71K5QmHQYWOgb4AP1NzdvDprZIR5ce7Ag8Nxseu+md8v+No8NwcelA+ovRa4r"
    "rJAbwA=\n"
    "trusted comment: vesk-package project=vesk name=core type=app version=1.1\n"
    "7tysHCr1r+skLZxlwwbFxTtTXArV9y3evSvhEn48sdfLsDzSS1PLASQ6sYbi+/9skd6Dm74zhdqG5Ctaf7WeCQ==\n";
// Refused in minisignLegacySignatureIsRefused with the Legacy message, even though its key is
// trusted there.
const QByteArray KnownLegacySignature =
    "untrusted comment: signature from minisign secret key\n"
    "RWQQGrZZ2LtEGMsvg5J8kuYV7k0W6562eP6yQg9oShUZpjyuX3CqlpOMURYwR1VW1LXvsFp5aSfKbMFztcflS8+0J+YjS"
    "VO5lgc=\n"
    "trusted comment: vesk-package project=vesk name=core type=app version=1.1\n"
    "Yp2B2Zg7G3KAK/n9msmrDxczQCXXaqQev2LKq77fo5jCuGP6thY3LHbhuH/qPfgbrIL3XkYsqz/axe0gObwjCA==\n";

// Line indexes as the rows use them: 0 is the untrusted comment, 1 the base64 signature, 2 the
// trusted comment and 3 the global signature. A trailing newline yields an empty last element.
QByteArray line(const QByteArray &file, int index)
{
    return file.split('\n').at(index);
}

QByteArray withLine(const QByteArray &file, int index, const QByteArray &text)
{
    // Because of that empty last element, splitting and joining again keeps a final line break:
    // "a\nb\n" gives ["a", "b", ""] and joins back to "a\nb\n".
    QList<QByteArray> lines = file.split('\n');
    lines[index] = text;
    return lines.join('\n');
}

// One bit of the structure that a base64 line holds flipped, the line encoded again.
QByteArray flipDecoded(const QByteArray &file, int index, int at)
{
    QByteArray decoded = QByteArray::fromBase64(line(file, index));
    // Only the lowest bit changes, so the base64 text stays well formed and only the decoded
    // content is wrong.
    decoded[at] = char(decoded.at(at) ^ 0x01);
    return withLine(file, index, decoded.toBase64());
}

// Taken by value, so the caller's bytes stay as they were and each call flips just one byte of a
// fresh copy.
QByteArray flipped(QByteArray data, int at)
{
    data[at] = char(data.at(at) ^ 0x01);
    return data;
}

// Deterministic xorshift bytes from a fixed seed, so every run signs and hashes the same content
// without test files. Each byte is the low 8 bits of the state after three shift-and-xor steps.
QByteArray pattern(qsizetype size)
{
    QByteArray data(size, Qt::Uninitialized);
    quint32 state = 2463534242u;
    for (char &c : data) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = char(state);
    }
    return data;
}

// Reference BLAKE2b with a 64-byte digest and no key, computed in one libsodium call. It checks
// Blake2bHash in hashInPieces and supplies the hash for acceptance rows.
QByteArray oneShotHash(const QByteArray &data)
{
    QByteArray hash(64, Qt::Uninitialized);
    crypto_generichash(reinterpret_cast<unsigned char *>(hash.data()), 64,
                       reinterpret_cast<const unsigned char *>(data.constData()),
                       size_t(data.size()), nullptr, 0);
    return hash;
}

} // namespace

// Signatures of packages in minisign's format: what the verifier refuses and accepts, where the
// trusted keys come from, and the hash it checks.
class TestSignature : public QObject
{
    Q_OBJECT

private:
    // Used only by hashOfMissingFile, for a path that does not exist.
    Sandbox sandbox;
    // Three distinct signers: key is trusted by default, newKey plays the next key in a rotation,
    // and stranger is trusted only in rows that list it.
    const TestSigningKey key;
    const TestSigningKey newKey;
    const TestSigningKey stranger;
    // 100000 bytes, so the refusal that flips byte 50000 alters the middle of the archive.
    const QByteArray package = pattern(100000);

    // Each entry becomes keyN.pub, a name the directory loader reads, so every entry is offered as
    // a key. The caller owns dir and so decides how long the files live.
    TrustedKeys keysFrom(const QList<QByteArray> &files, QTemporaryDir &dir)
    {
        for (int i = 0; i < files.size(); ++i)
            TestFiles::write(dir.filePath(QStringLiteral("key%1.pub").arg(i)), files.at(i));
        return TrustedKeys::fromDirectory(dir.path());
    }

    // Empty keys or data stand for the defaults: trust only key, and sign package. A row therefore
    // cannot ask for no key files or empty data; "no key trusted at all" passes a file that is not
    // a key instead. Values go in the same order as the columns.
    void row(const char *name, const QByteArray &signature, const QString &message,
             const QList<QByteArray> &keys = {}, const QByteArray &data = {})
    {
        QTest::newRow(name) << (keys.isEmpty() ? QList<QByteArray>{key.publicKeyFile()} : keys)
                            << (data.isEmpty() ? package : data) << signature << message;
    }

private slots:
    void refusals_data()
    {
        QTest::addColumn<QList<QByteArray>>("keys");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("signature");
        QTest::addColumn<QString>("message");

        // Base of most mutations below: a valid signature by the trusted key over package with
        // Comment.
        const QByteArray good = key.sign(package, Comment);
        const QString notValid = QLatin1String(NotValid);
        row("unsigned (no signature file)", {}, QLatin1String(NotSigned));
        row("one flipped byte in the archive", good, notValid, {}, flipped(package, 50000));
        // The decoded signature line holds 2 algorithm bytes, then an 8-byte key id at offsets 2
        // to 9, then the signature from offset 10. Byte 30 is therefore inside the signature, not
        // the id.
        row("one flipped byte in the signature", flipDecoded(good, 1, 30), notValid);
        // Byte 40 of "trusted comment: ..." lies past the 17-character prefix, inside the comment
        // text. Expecting notValid rather than otherComponent means the global signature is
        // checked before the comment is compared.
        row("one flipped byte in the trusted comment",
            withLine(good, 2, flipped(line(good, 2), 40)), notValid);
        row("one flipped byte in the global signature", flipDecoded(good, 3, 5), notValid);
        row("key not trusted", stranger.sign(package, Comment), unknownKey(stranger.keyId()));
        row("no key trusted at all", good, unknownKey(key.keyId()), {QByteArray("not a key\n")});
        // The key material is right, but keys are looked up by id, so an 8-byte id that differs
        // leaves the signer unknown.
        row("the right key, trusted under another key id", good, unknownKey(key.keyId()),
            {key.publicKeyFile("\x01\x02\x03\x04\x05\x06\x07\x08")});
        // Offset 2 is the first key id byte, so the expected message names the signer's id with
        // its first byte flipped.
        row("one flipped byte in the key id", flipDecoded(good, 1, 2),
            unknownKey(flipped(key.keyId(), 0)));
        // Keeps key's signature bytes after offset 10 but puts stranger's id in front. Stranger is
        // trusted, so the lookup succeeds and the check must fail as notValid, not as an unknown
        // key.
        row("the key id of a trusted key that did not sign",
            withLine(good, 1,
                     ("ED" + stranger.keyId() + QByteArray::fromBase64(line(good, 1)).mid(10))
                         .toBase64()),
            notValid, {key.publicKeyFile(), stranger.publicKeyFile()});
        // Each comment is signed validly by the trusted key, yet differs from Comment in one
        // field, by a trailing space, or in shape. Only an exact match is accepted.
        for (const char *other : {"vesk-package project=vesk name=chat type=app version=1.1",
                                  "vesk-package project=vesk name=core type=plugin version=1.1",
                                  "vesk-package project=vesk name=core type=app version=1.0",
                                  "vesk-package project=other name=core type=app version=1.1",
                                  "vesk-package project=vesk name=core type=app version=1.1 ",
                                  "timestamp:1765000000\tfile:core.zip\thashed"})
            row(other, key.sign(package, other), otherComponent(other));
        // The untrusted-key row expects Legacy too, not unknownKey, so legacy signatures are
        // refused before any key is looked up.
        row("legacy signature of the file itself", key.signLegacy(package, Comment),
            QLatin1String(Legacy));
        row("legacy signature by an untrusted key", stranger.signLegacy(package, Comment),
            QLatin1String(Legacy));
        row("another algorithm", withLine(good, 1, "XY" + line(good, 1).mid(2)), notValid);
        row("truncated in the middle", good.left(good.size() / 2), notValid);
        // Cuts the text just after a line end found from offset 200 onward, so the signature file
        // ends with a complete line but lacks what follows.
        row("truncated after the trusted comment", good.left(good.indexOf("\n", 200) + 1),
            notValid);
        row("global signature a byte short",
            withLine(good, 3, QByteArray::fromBase64(line(good, 3)).chopped(1).toBase64()),
            notValid);
        row("signature a byte long",
            withLine(good, 1, (QByteArray::fromBase64(line(good, 1)) + 'x').toBase64()), notValid);
        // 4000 characters against the acceptance row built at exactly 4096 bytes: the size limit
        // applies to the whole file, comments included.
        row("oversized (a long untrusted comment)",
            withLine(good, 0, "untrusted comment: " + QByteArray(4000, 'x')), notValid);
        row("bad base64 character", withLine(good, 1, line(good, 1).replace(20, 1, "*")), notValid);
        // libsodium alone reads 0x90 as the digit "/", and would accept this copy of a valid
        // signature.
        row("a byte above 0x7f for a base64 digit",
            withLine(KnownSignature, 1, line(KnownSignature, 1).replace('/', '\x90')), notValid,
            {KnownPublicKey}, KnownMessage);
        row("base64 without its padding", withLine(good, 3, line(good, 3).replace("=", "")),
            notValid);
        row("base64 with a space", withLine(good, 3, line(good, 3).insert(10, ' ')), notValid);
        // Drops everything up to the first line end, so the file starts with the signature line.
        row("no untrusted comment line", good.mid(good.indexOf('\n') + 1), notValid);
        row("trusted comment without its prefix",
            withLine(good, 2, line(good, 2).mid(qstrlen("trusted comment: "))), notValid);
        row("a fifth line", good + "untrusted comment: more\n", notValid);
        row("a NUL in the trusted comment", withLine(good, 2, line(good, 2) + '\0'), notValid);
        row("a carriage return inside the trusted comment",
            withLine(good, 2, line(good, 2).insert(30, '\r')), notValid);
        // A single line break is not treated like an empty signature, which gives NotSigned.
        row("a blank line", "\n", notValid);
        row("binary noise", pattern(600), notValid);
    }

    // Hashes with the streaming Blake2bHash and always expects Comment. A PackageFailure converts
    // to true when verification failed.
    void refusals()
    {
        QFETCH(QList<QByteArray>, keys);
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, signature);
        QFETCH(QString, message);
        QTemporaryDir dir;
        const TrustedKeys trusted = keysFrom(keys, dir);
        Blake2bHash hash;
        hash.add(data);
        const PackageFailure failure =
            PackageSignature::verify(hash.result(), signature, trusted, QString::fromUtf8(Comment));
        QVERIFY(failure);
        QCOMPARE(failure.message(), message);
    }

    // Has a comment column because the "a name with a space" row expects a comment other than
    // Comment.
    void acceptance_data()
    {
        QTest::addColumn<QList<QByteArray>>("keys");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("signature");
        QTest::addColumn<QByteArray>("comment");

        const QByteArray good = key.sign(package, Comment);
        const QList<QByteArray> rotation = {key.publicKeyFile(), newKey.publicKeyFile()};
        QTest::newRow("signed by the trusted key")
            << QList<QByteArray>{key.publicKeyFile()} << package << good << Comment;
        QTest::newRow("old key during a rotation") << rotation << package << good << Comment;
        QTest::newRow("new key during a rotation")
            << rotation << package << newKey.sign(package, Comment) << Comment;
        // Junk, an empty file and an untrusted key sit beside newKey. The unreadable files are
        // skipped and the signature by newKey is still found.
        QTest::newRow("among keys and files that are not keys")
            << QList<QByteArray>{"junk\n", stranger.publicKeyFile(), {}, newKey.publicKeyFile()}
            << package << newKey.sign(package, Comment) << Comment;
        QTest::newRow("CRLF line ends") << QList<QByteArray>{key.publicKeyFile()} << package
                                        << QByteArray(good).replace("\n", "\r\n") << Comment;
        QTest::newRow("no line break at the end")
            << QList<QByteArray>{key.publicKeyFile()} << package << good.chopped(1) << Comment;
        // Non-ASCII UTF-8 in the untrusted comment is accepted, since that line is not covered by
        // any signature.
        QTest::newRow("any untrusted comment")
            << QList<QByteArray>{key.publicKeyFile()} << package
            << withLine(good, 0, "untrusted comment: \xc5\xbc\xc3\xb3\xc5\x82w") << Comment;
        QByteArray longest = withLine(good, 0, "untrusted comment: " + QByteArray(3000, 'x'));
        longest = withLine(longest, 0, line(longest, 0) + QByteArray(4096 - longest.size(), 'y'));
        QTest::newRow("a long untrusted comment, at the size limit")
            << QList<QByteArray>{key.publicKeyFile()} << package << longest << Comment;
        QTest::newRow("empty package") << QList<QByteArray>{key.publicKeyFile()} << QByteArray()
                                       << key.sign(QByteArray(), Comment) << Comment;
        // Built with the same function the verifier's callers use, so the space in the name
        // arrives percent-encoded, as trustedComment_data shows.
        const QByteArray spaced =
            PackageSignature::trustedComment(QStringLiteral("vesk"), QStringLiteral("group chat"),
                                             QStringLiteral("plugin"), QStringLiteral("2.0"))
                .toUtf8();
        QTest::newRow("a name with a space") << QList<QByteArray>{key.publicKeyFile()} << package
                                             << key.sign(package, spaced) << spaced;
        QTest::newRow("made by minisign")
            << QList<QByteArray>{KnownPublicKey} << KnownMessage << KnownSignature << Comment;
    }

    // Hashes with oneShotHash rather than Blake2bHash; QVERIFY2 prints the verifier's message when
    // a row fails.
    void acceptance()
    {
        QFETCH(QList<QByteArray>, keys);
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, signature);
        QFETCH(QByteArray, comment);
        QTemporaryDir dir;
        const TrustedKeys trusted = keysFrom(keys, dir);
        const PackageFailure failure = PackageSignature::verify(
            oneShotHash(data), signature, trusted, QString::fromUtf8(comment));
        QVERIFY2(!failure, qPrintable(failure.message()));
    }

    // The key is trusted and the message is the one that was signed, so only the legacy form of
    // the signature can cause the refusal.
    void minisignLegacySignatureIsRefused()
    {
        QTemporaryDir dir;
        const TrustedKeys trusted = keysFrom({KnownPublicKey}, dir);
        const PackageFailure failure = PackageSignature::verify(
            oneShotHash(KnownMessage), KnownLegacySignature, trusted, QString::fromUtf8(Comment));
        QCOMPARE(failure.message(), QLatin1String(Legacy));
    }

    // Parsing and toFile must reproduce minisign's files byte for byte, and the signature must
    // carry the same key id as the public key.
    void keyIdReadsAsMinisignPrintsIt()
    {
        MinisignPublicKey known;
        QVERIFY(MinisignPublicKey::parse(KnownPublicKey, known));
        QCOMPARE(MinisignPublicKey::keyIdText(known.keyId), QStringLiteral("1844BBD859B61A10"));
        QCOMPARE(known.toFile(), KnownPublicKey);
        MinisignSignature signature;
        QVERIFY(MinisignSignature::parse(KnownSignature, signature));
        QCOMPARE(signature.keyId, known.keyId);
        QCOMPARE(signature.toFile(), KnownSignature);
    }

    // Only .pub names count: stranger.txt and stranger.pub.old are ignored without being reported,
    // and so is the directory named directory.pub. A valid key padded with 5000 line breaks is
    // skipped as too large.
    void keysFromDirectory()
    {
        QTemporaryDir dir;
        TestFiles::write(dir.filePath(QStringLiteral("current.pub")), key.publicKeyFile());
        TestFiles::write(dir.filePath(QStringLiteral("next.pub")), newKey.publicKeyFile());
        TestFiles::write(dir.filePath(QStringLiteral("broken.pub")), "untrusted comment: x\nRWQ\n");
        TestFiles::write(dir.filePath(QStringLiteral("huge.pub")),
                         key.publicKeyFile() + QByteArray(5000, '\n'));
        TestFiles::write(dir.filePath(QStringLiteral("stranger.txt")), stranger.publicKeyFile());
        TestFiles::write(dir.filePath(QStringLiteral("stranger.pub.old")),
                         stranger.publicKeyFile());
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("directory.pub")));
        // A FIFO would block the reader for good; one behind a link as well. A key behind a
        // link is read.
        QCOMPARE(::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("fifo.pub"))), 0600), 0);
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("fifo.pub")),
                            dir.filePath(QStringLiteral("linked-fifo.pub"))));
        QTemporaryDir elsewhere;
        TestFiles::write(elsewhere.filePath(QStringLiteral("rotated")), stranger.publicKeyFile());
        QVERIFY(QFile::link(elsewhere.filePath(QStringLiteral("rotated")),
                            dir.filePath(QStringLiteral("linked.pub"))));
        // Three keys: current, next and stranger's key read through linked.pub. The skipped list
        // names the .pub entries that could not be read, in the alphabetical order QCOMPARE
        // requires here.
        const TrustedKeys trusted = TrustedKeys::fromDirectory(dir.path());
        QCOMPARE(trusted.size(), 3);
        QCOMPARE(trusted.withKeyId(key.keyId()).size(), 1);
        QCOMPARE(trusted.withKeyId(newKey.keyId()).size(), 1);
        QCOMPARE(trusted.withKeyId(stranger.keyId()).size(), 1);
        QCOMPARE(trusted.skippedFiles(),
                 QStringList({dir.filePath(QStringLiteral("broken.pub")),
                              dir.filePath(QStringLiteral("fifo.pub")),
                              dir.filePath(QStringLiteral("huge.pub")),
                              dir.filePath(QStringLiteral("linked-fifo.pub"))}));

        // A directory that does not exist gives an empty set rather than an error.
        QVERIFY(TrustedKeys::fromDirectory(dir.filePath(QStringLiteral("missing"))).isEmpty());
    }

    void trustedComment_data()
    {
        QTest::addColumn<QStringList>("values");
        QTest::addColumn<QString>("comment");

        // This local lambda hides the member row(), which fills the other tables' columns.
        const auto row = [](const char *name, std::initializer_list<const char *> values,
                            const char *comment) {
            QStringList texts;
            for (const char *value : values)
                texts.append(QString::fromUtf8(value));
            QTest::newRow(name) << texts << QString::fromUtf8(comment);
        };
        row("plain", {"vesk", "core", "app", "1.1"},
            "vesk-package project=vesk name=core type=app version=1.1");
        row("non-Latin letters stay", {"vesk", "caf\xc3\xa9", "plugin", "2"},
            "vesk-package project=vesk name=caf\xc3\xa9 type=plugin version=2");
        // Space, equals and percent become %20, %3D and %25 with uppercase hex, so a value can
        // never end a field or start a new one.
        row("space, equals and percent are encoded", {"vesk", "a b=c%d", "plugin", "1.0"},
            "vesk-package project=vesk name=a%20b%3Dc%25d type=plugin version=1.0");
        row("line breaks and tabs are encoded", {"vesk", "core", "app", "1.1\nx\r\t"},
            "vesk-package project=vesk name=core type=app version=1.1%0Ax%0D%09");
        row("a value that would forge another field", {"vesk", "core type=plugin", "app", "1.1"},
            "vesk-package project=vesk name=core%20type%3Dplugin type=app version=1.1");
    }

    void trustedComment()
    {
        QFETCH(QStringList, values);
        QFETCH(QString, comment);
        // Values are passed in the order project, name, type and version.
        QCOMPARE(PackageSignature::trustedComment(values.at(0), values.at(1), values.at(2),
                                                  values.at(3)),
                 comment);
    }

    // Sizes straddle BLAKE2b's 128-byte block. For example, 129 bytes in 64-byte pieces is 64, 64
    // and 1, and 1000003 in pieces of 4093 is 244 full pieces of 998692 bytes plus 1311.
    void hashInPieces_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("piece");

        QTest::newRow("empty") << 0 << 1;
        QTest::newRow("one byte") << 1 << 1;
        QTest::newRow("one block, bytewise") << 128 << 1;
        QTest::newRow("a block and a byte") << 129 << 64;
        QTest::newRow("odd pieces") << 1000003 << 4093;
        QTest::newRow("one piece") << 1000003 << 1000003;
    }

    void hashInPieces()
    {
        QFETCH(int, size);
        QFETCH(int, piece);
        const QByteArray data = pattern(size);
        Blake2bHash hash;
        // The last piece is cut to what remains, so no read goes past the data.
        for (int at = 0; at < size; at += piece)
            hash.add(data.constData() + at, qMin(piece, size - at));
        // An empty add before the result must leave the digest unchanged.
        hash.add(nullptr, 0);
        QCOMPARE(hash.result(), oneShotHash(data));
        // Spent: nothing more is hashed and no second result is given.
        hash.add(data);
        QVERIFY(hash.result().isEmpty());
    }

    // A file larger than any buffer, against coreutils' b2sum (BLAKE2b-512 too).
    void hashOfLargeFileMatchesB2sum()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("large.zip"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // 48 copies of a 1 MiB block, each with a different byte flipped, so no two blocks match.
        // The 4-byte tail leaves the length a non-multiple of any power-of-two buffer.
        const QByteArray block = pattern(1 << 20);
        for (int i = 0; i < 48; ++i)
            QCOMPARE(file.write(flipped(block, i)), block.size());
        QCOMPARE(file.write("tail", 4), 4);
        file.close();

        QProcess b2sum;
        b2sum.start(QStringLiteral("b2sum"), {path});
        QVERIFY(b2sum.waitForFinished(60000));
        QCOMPARE(b2sum.exitCode(), 0);
        // b2sum prints 128 hex digits before the file name, which decode to the 64-byte digest.
        const QByteArray expected = QByteArray::fromHex(b2sum.readAllStandardOutput().left(128));
        QString error;
        // On success ofFile returns the digest and leaves the error text empty.
        QCOMPARE(Blake2bHash::ofFile(path, &error), expected);
        QVERIFY(error.isEmpty());
    }

    void hashOfMissingFile()
    {
        // The sandbox path gives a name that does not exist; the error must name that path.
        const QString path = sandbox.path(QStringLiteral("no-such.zip"));
        QString error;
        QVERIFY(Blake2bHash::ofFile(path, &error).isEmpty());
        QVERIFY2(error.contains(path), qPrintable(error));
    }
};

// Runs the tests without a GUI application. The moc include below is needed because the Q_OBJECT
// class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestSignature)
#include "tst_signature.moc"
