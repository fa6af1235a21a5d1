/*
 * Exercises DeltaPatch on its own and the installation of delta packages through Installation.
 * Each row of installation() builds a version 1.0 tree, installs the signed whole 2.0 package into
 * a separate reference tree, and then installs a delta package into a second tree. That delta
 * package may carry one flaw, named by the row. Success must reproduce the reference tree exactly,
 * and failure must leave the second tree unchanged. The helpers share state: init recreates work
 * for every row, updates owns the Update objects that packages point to, and key both signs
 * archives and supplies the only trusted public key.
 */
#include "DeltaBuilder.h"
#include "PackageBuilder.h"
#include "Sandbox.h"
#include "TestFiles.h"
#include "TestSigningKey.h"
#include "TreeSnapshot.h"

#include "DeltaPatch.h"
#include "Installation.h"
#include "MinisignPublicKey.h"
#include "PackageSignature.h"
#include "Update.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <zstd.h>

#include <memory>

namespace {

// Owner read, write and execute, group read and execute, nothing for others. writeInstallation
// gives this mode to the root and to every file of the 1.0 tree.
constexpr QFile::Permissions Directory = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                         QFile::ReadUser | QFile::WriteUser | QFile::ExeUser |
                                         QFile::ReadGroup | QFile::ExeGroup;

// A 32-bit xorshift generator with shifts 13, 17 and 5, so the same seed always gives the same
// bytes. Library, Tool and the patches built from them therefore agree wherever they are computed.
// Every byte lies in 0..22. A seed of 0 keeps the state at 0, so every byte would be 0.
QByteArray pattern(qsizetype size, quint32 seed)
{
    // Left uninitialized because the loop overwrites every byte.
    QByteArray data(size, Qt::Uninitialized);
    quint32 state = seed;
    // The state advances once per byte, so the output depends only on seed and size.
    for (char &c : data) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Few distinct bytes, as in code: the data compresses, as a real file does.
        c = char(state % 23);
    }
    return data;
}

// A new version of data: small changes here and there, and a few bytes more at the end.
QByteArray changed(QByteArray data)
{
    // XORs every byte at 977, 977 + 7919, 977 + 2 * 7919, and so on with 0x5a, then appends the 9
    // bytes "version 2". For Library's 307200 bytes, that is 39 changed bytes (k = 0..38). For
    // Tool's 40960 bytes, it is 6. Because the function is deterministic, delta() and writeFull()
    // describe the same 2.0 content.
    for (qsizetype at = 977; at < data.size(); at += 7919)
        data[at] = char(data.at(at) ^ 0x5a);
    return data + "version 2";
}

// Inverts every bit of the byte at size / 2. It is used to damage a local library, a patch and a
// whole archive.
QByteArray flippedInTheMiddle(QByteArray data)
{
    data[data.size() / 2] = char(data.at(data.size() / 2) ^ 0xff);
    return data;
}

// 300 KiB from seed 1 and 40 KiB from seed 2. The different seeds make Tool's patch wrong for
// Library in the "patch of another file" row.
const QByteArray Library = pattern(300 * 1024, 1);
const QByteArray Tool = pattern(40 * 1024, 2);
// Identical in 1.0 and 2.0: the whole package adds it again, and the delta package marks it as
// kept, checked only by its hash.
const QByteArray Unchanged = "data that 2.0 keeps as it is\n";

// What a row expects. Installed means the tree equals the whole package's tree. DropsDelta means
// install() fails with failure().dropsDelta() true. Fails means it fails with dropsDelta() false.
enum class Outcome { Installed, DropsDelta, Fails };

// The result of one call to install().
struct Attempt
{
    // What Installation::install returned; commit() was called only when this is true.
    bool installed = false;
    // Read right after install() whether it succeeded or not, so a row can check the message even
    // on success.
    PackageFailure failure;
    // The package indices passed to the first callback of install(), one entry per call, in call
    // order.
    QList<int> started;
};

} // namespace

// Registers Outcome with the meta-type system so that it can be a QTest data column.
Q_DECLARE_METATYPE(Outcome)

// Delta packages: the patch itself, against zstd's own command line, and the installation of a
// delta package, which either gives exactly what the whole package gives or fails, touching
// nothing, in a way that tells the caller to fetch the whole package instead.
class TestDelta : public QObject
{
    Q_OBJECT

private:
    // Supplies home(), the home directory of every Installation here; cleanup removes its .Vesknet
    // folder after each row.
    Sandbox sandbox;
    // Signs every archive in sign() and provides the public key that trusted() returns.
    const TestSigningKey key;
    // Recreated by init for each row, so the paths that path() returns never carry files from an
    // earlier row; cleanup deletes it.
    std::unique_ptr<QTemporaryDir> work;
    // Owns the Update objects whose raw pointers the packages hold. unique_ptr keeps each address
    // stable when the vector grows, and cleanup clears it only after the row's Installation is
    // gone.
    std::vector<std::unique_ptr<Update>> updates;

    // Valid only between init and cleanup, while work is set.
    QString path(const QString &relative) const { return work->filePath(relative); }

    const Update *update(const char *name, const char *type)
    {
        const QString none;
        const QString component = QString::fromLatin1(name);
        updates.push_back(std::make_unique<Update>(
            QStringLiteral("vesk"), component, QString::fromLatin1(type), QStringLiteral("2.0"),
            none, none, none, none, none, none,
            QStringLiteral("http://localhost/%1.zip").arg(component), false, 0));
        return updates.back().get();
    }

    // Version 1.0 of the application as an earlier update left it: every file with the root's
    // permission bits.
    bool writeInstallation(const QString &root)
    {
        // Writes one file below root with the Directory mode.
        const auto file = [&root](const char *relative, const QByteArray &data) {
            return TestFiles::write(root + QLatin1Char('/') + QLatin1String(relative), data,
                                    Directory);
        };
        // The && chain stops at the first failure. libold.so exists only so that the remove
        // element of both packages has something to delete. The root's mode is set last, after the
        // writes have created lib, bin and share below it.
        return file("vesk", "client") && file("lib/libvesk.so", Library) &&
               file("bin/tool", Tool) && file("share/unchanged.txt", Unchanged) &&
               file("lib/libold.so", "obsolete") && QFile::setPermissions(root, Directory);
    }

    // The whole 2.0 package: changed library and tool, the unchanged file, a file in a new
    // directory, and the removal of libold.so. installedByTheWholePackage() installs it to get the
    // tree that every delta row must match.
    static bool writeFull(const QString &archive)
    {
        return PackageBuilder()
            .add("lib/libvesk.so", changed(Library))
            .add("bin/tool", changed(Tool))
            .add("share/unchanged.txt", Unchanged)
            .add("share/new/fresh.txt", "new in 2.0")
            .add("core.xml", PackageBuilder::manifest("vesk", "core", "app",
                                                      {{"lib", "libvesk.so", "add"},
                                                       {"bin", "tool", "add"},
                                                       {"share", "unchanged.txt", "add"},
                                                       {"share/new", "fresh.txt", "add"},
                                                       {"lib", "libold.so", "remove"}}))
            .write(archive);
    }

    // The delta from 1.0 to 2.0, as vesk-mkpackage makes it, or with the one flaw a row of the
    // table names.
    static DeltaBuilder delta(const QString &flaw = QString())
    {
        // An empty flaw matches no name, so delta() without an argument builds the correct delta
        // from 1.0.
        const auto is = [&flaw](const char *name) { return flaw == QLatin1String(name); };
        // The patch takes 1.0's Library to 2.0's; each flaw below alters the patch, a hash or the
        // base, and nothing else.
        QByteArray libraryPatch = DeltaBuilder::patchOf(Library, changed(Library));
        // Dropping the last 5 bytes leaves a truncated frame, which the installation table expects
        // to be refused as "not one zstd frame".
        if (is("patch cut short"))
            libraryPatch.chop(5);
        // A frame that still parses but decodes to other bytes, so only the hash of the result can
        // catch it.
        if (is("patch with a flipped byte"))
            libraryPatch = flippedInTheMiddle(libraryPatch);
        // A valid patch, but for Tool; applied to Library, it yields something other than
        // changed(Library).
        if (is("patch of another file"))
            libraryPatch = DeltaBuilder::patchOf(Tool, changed(Tool));
        // The hash the delta names for the patched library. In the "result differs" row, the patch
        // is right but this hash describes other text, so the check after patching fails.
        const QByteArray libraryHash = DeltaBuilder::hashText(
            is("result differs from its hash") ? "what the publisher meant" : changed(Library));
        // The hash of the kept file. Replacing 'a' with 'g' puts a character outside 0-9a-f into
        // the text.
        QByteArray keptHash = DeltaBuilder::hashText(Unchanged);
        if (is("hash not hexadecimal"))
            keptHash.replace('a', 'g');
        // The base version the delta manifest names: 1.0 normally. Both 0.9 and no base lead to
        // the message "is not a delta package from version 1.0".
        DeltaBuilder builder("core", is("manifest names another base") ? "0.9"
                                     : is("manifest names no base")    ? ""
                                                                       : "1.0");
        // The library is given explicit hashes and the possibly flawed patch; the tool is given
        // its 1.0 and 2.0 contents instead. The kept file is written as a raw element so that its
        // hash text can be made invalid.
        builder
            .patch("lib", "libvesk.so", DeltaBuilder::hashText(Library), libraryHash, libraryPatch)
            .patch("bin", "tool", Tool, changed(Tool))
            .element("path=\"share\" name=\"unchanged.txt\" action=\"keep\" blake2b=\"" + keptHash +
                     '"')
            .add("share/new", "fresh.txt", "new in 2.0")
            .remove("lib", "libold.so");
        return builder;
    }

    // Signs the archive's bytes with a trusted comment naming vesk, core, app, 2.0 and base, and
    // writes the result to <archive>.minisig. An empty base gives the whole-package comment, which
    // the table shows without "base=". Returns false if the archive cannot be read.
    bool sign(const QString &archive, const QString &base)
    {
        QFile file(archive);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        const QString comment =
            PackageSignature::trustedComment(QStringLiteral("vesk"), QStringLiteral("core"),
                                             QStringLiteral("app"), QStringLiteral("2.0"), base);
        return TestFiles::write(archive + QLatin1String(".minisig"),
                                key.sign(file.readAll(), comment.toUtf8()));
    }

    // A TrustedKeys that holds the test key and nothing else.
    TrustedKeys trusted() const
    {
        MinisignPublicKey publicKey;
        MinisignPublicKey::parse(key.publicKeyFile(), publicKey);
        TrustedKeys keys;
        keys.add(publicKey);
        return keys;
    }

    // The core package at root. An empty installed version means 1.0. The signature path is always
    // set; in the "not signed" row that file simply does not exist. An empty deltaBase offers the
    // archive as a whole package.
    Installation::Package package(const QString &root, const QString &archive,
                                  const QString &deltaBase, const QString &installed = {})
    {
        Installation::Package package{update("core", "app"), archive, root};
        package.installedVersion = installed.isEmpty() ? QStringLiteral("1.0") : installed;
        package.signature = archive + QLatin1String(".minisig");
        package.deltaBase = deltaBase;
        return package;
    }

    // With verify, the run trusts only the test key; unverified rows skip setTrust entirely. The
    // first callback records each started package, and the second is left empty.
    Attempt install(Installation &installation, bool verify = true)
    {
        Attempt attempt;
        if (verify)
            installation.setTrust(trusted(), true);
        attempt.installed = installation.install(
            {[&attempt](int package) { attempt.started.append(package); }, {}});
        // Taken before commit(), so that it reflects the install() call alone.
        attempt.failure = installation.failure();
        // commit() only after success; failed runs are left for the caller to inspect and roll
        // back.
        if (attempt.installed)
            installation.commit();
        return attempt;
    }

    // The tree that the whole package leaves.
    QMap<QString, QByteArray> installedByTheWholePackage()
    {
        const QString root = path(QStringLiteral("reference"));
        const QString archive = path(QStringLiteral("reference-download/core.zip"));
        // An empty base signs the archive as a whole package, matching the empty deltaBase passed
        // to package() below.
        if (!writeInstallation(root) || !writeFull(archive) || !sign(archive, QString()))
            return {};
        Installation installation({package(root, archive, QString())}, sandbox.home());
        if (!install(installation).installed)
            return {};
        return TreeSnapshot::of(root);
    }

private slots:
    // Runs before each row of each test function.
    void init() { work = std::make_unique<QTemporaryDir>(); }

    // The Update objects go first, then the temporary tree, then whatever the runs left under the
    // sandbox home's .Vesknet, so no journal or staging reaches the next row.
    void cleanup()
    {
        updates.clear();
        work.reset();
        QDir(sandbox.home() + QLatin1String("/.Vesknet")).removeRecursively();
    }

    // Expected window logs, each the smallest value whose power of two exceeds the larger size,
    // with 10 as the least. 50 MiB + 1 is 52428801, and 2^26 = 67108864 exceeds it, giving 26. 64
    // MiB exactly is not below 2^26, so it needs 27. 3 MiB (3145728) exceeds 2^21 but not 2^22,
    // giving 22. Empty files give 10.
    void windowCoversBothFiles_data()
    {
        QTest::addColumn<qint64>("base");
        QTest::addColumn<qint64>("result");
        QTest::addColumn<int>("log");
        QTest::newRow("empty files") << qint64(0) << qint64(0) << 10;
        QTest::newRow("50 MiB, a byte more")
            << qint64(50) * 1024 * 1024 << qint64(50) * 1024 * 1024 + 1 << 26;
        QTest::newRow("64 MiB exactly") << qint64(64) * 1024 * 1024 << qint64(1) << 27;
        QTest::newRow("the result the larger") << qint64(1000) << qint64(3) * 1024 * 1024 << 22;
    }

    void windowCoversBothFiles()
    {
        QFETCH(qint64, base);
        QFETCH(qint64, result);
        QFETCH(int, log);
        QCOMPARE(DeltaPatch::windowLog(base, result), log);
        // The strict comparison is why exactly 64 MiB needs 27 rather than 26.
        QVERIFY(qint64(1) << log > qMax(base, result));
    }

    // What zstd --patch-from writes, the installer applies, and the other way round.
    void patchesAsZstdMakesThem()
    {
        // Empty when zstd is not on the PATH; the test then fails with a hint instead of skipping.
        const QString zstd = QStandardPaths::findExecutable(QStringLiteral("zstd"));
        QVERIFY2(!zstd.isEmpty(), "zstd is installed by scripts/setup");
        // 2 MiB from seed 3. changed() alters 265 bytes of it and appends 9, so the result is
        // 2097161 bytes.
        const QByteArray base = pattern(2 * 1024 * 1024, 3);
        const QByteArray result = changed(base);
        QVERIFY(TestFiles::write(path(QStringLiteral("base")), base));
        QVERIFY(TestFiles::write(path(QStringLiteral("result")), result));
        const QByteArray ours = DeltaPatch::make(base, result);
        QVERIFY(!ours.isEmpty());
        // The patch must be under result.size() / 50, here 41943 bytes, showing that it refers to
        // the base rather than carrying the data.
        QVERIFY(ours.size() < result.size() / 50);
        QVERIFY(TestFiles::write(path(QStringLiteral("ours.zst")), ours));

        // First direction: zstd decompresses (-d) the installer's patch against the base, quietly
        // (-q) and overwriting (-f) any earlier output.
        QProcess process;
        process.start(zstd, {QStringLiteral("-q"), QStringLiteral("-d"), QStringLiteral("-f"),
                             QStringLiteral("--patch-from=") + path(QStringLiteral("base")),
                             path(QStringLiteral("ours.zst")), QStringLiteral("-o"),
                             path(QStringLiteral("decoded"))});
        // Waits at most 60 seconds for each zstd run.
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitCode(), 0);
        QVERIFY(TestFiles::read(path(QStringLiteral("decoded"))) == result);

        // Second direction: zstd compresses the result against the base, and DeltaPatch::apply
        // must rebuild the result from that patch, printing its reason if it refuses.
        process.start(zstd, {QStringLiteral("-q"), QStringLiteral("-f"),
                             QStringLiteral("--patch-from=") + path(QStringLiteral("base")),
                             path(QStringLiteral("result")), QStringLiteral("-o"),
                             path(QStringLiteral("theirs.zst"))});
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitCode(), 0);
        QByteArray applied;
        QString reason;
        QVERIFY2(DeltaPatch::apply(base, TestFiles::read(path(QStringLiteral("theirs.zst"))),
                                   applied, &reason),
                 qPrintable(reason));
        QVERIFY(applied == result);
    }

    void patchesThatAreRefused_data()
    {
        QTest::addColumn<QByteArray>("patch");
        QTest::addColumn<QString>("reason");
        // The same base as patchesThatAreRefused() uses. changed() alters only byte 977 of 4096
        // bytes, since 977 + 7919 lies past the end.
        const QByteArray base = pattern(4096, 4);
        const QByteArray patch = DeltaPatch::make(base, changed(base));
        // These rows break the framing alone: not zstd, empty, 3 bytes short, two frames in a row,
        // or a byte after the frame. Each must be refused for not being exactly one zstd frame.
        QTest::newRow("not zstd") << QByteArray("not a patch at all") << "not one zstd frame";
        QTest::newRow("empty") << QByteArray() << "not one zstd frame";
        QTest::newRow("cut short") << patch.left(patch.size() - 3) << "not one zstd frame";
        QTest::newRow("two frames") << patch + patch << "not one zstd frame";
        QTest::newRow("a byte after the frame") << patch + 'x' << "not one zstd frame";

        // Made by a stream that never said how long it would be.
        std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx *)> stream(ZSTD_createCCtx(),
                                                                   ZSTD_freeCCtx);
        // At most 4096 bytes of output; truncate() keeps only the out.pos bytes the two calls
        // wrote.
        QByteArray unknown(4096, Qt::Uninitialized);
        ZSTD_inBuffer in{base.constData(), size_t(base.size()), 0};
        ZSTD_outBuffer out{unknown.data(), size_t(unknown.size()), 0};
        // Starting with ZSTD_e_continue and no pledged size leaves the content size out of the
        // frame header. The empty ZSTD_e_end call then closes the frame.
        ZSTD_compressStream2(stream.get(), &out, &in, ZSTD_e_continue);
        ZSTD_inBuffer end{nullptr, 0, 0};
        ZSTD_compressStream2(stream.get(), &out, &end, ZSTD_e_end);
        unknown.truncate(qsizetype(out.pos));
        QTest::newRow("size not declared") << unknown << "does not declare its result's size";

        // A frame header that declares 65 MiB (single segment, eight bytes of size), then one
        // last block that repeats one byte once.
        QByteArray huge("\x28\xb5\x2f\xfd\xe0", 5);
        // 65 << 20 is 68157440, just above the 67108864-byte limit that the expected message
        // names.
        const quint64 size = quint64(65) << 20;
        // Appends the 8 size bytes least significant first: byte i is (size >> 8i) & 0xff.
        for (int i = 0; i < 8; ++i)
            huge += char((size >> (8 * i)) & 0xff);
        huge += QByteArray("\x0b\x00\x00\x61", 4);
        QTest::newRow("result larger than a patch may give")
            << huge << "result would be larger than 67108864 bytes";
        // One byte over MaxPatchSize. The expected reason is the patch's size, although these
        // bytes are not a zstd frame either.
        QTest::newRow("patch larger than a patch may be")
            << QByteArray(DeltaPatch::MaxPatchSize + 1, 'p') << "larger than 33554432 bytes";
    }

    void patchesThatAreRefused()
    {
        QFETCH(QByteArray, patch);
        QFETCH(QString, reason);
        // Preset so the row does not depend on what apply() leaves in its output after a refusal;
        // only the return value and reason are checked.
        QByteArray result = "untouched";
        QString why;
        QVERIFY(!DeltaPatch::apply(pattern(4096, 4), patch, result, &why));
        QVERIFY2(why.contains(reason), qPrintable(why));
    }

    // The same delta package, each row with one thing that does not fit: it installs exactly
    // what the whole package installs, or it fails before anything is touched, and says whether
    // the whole package may still install.
    void installation_data()
    {
        // change both names the row and is the key that delta() and installation() test for with
        // is().
        QTest::addColumn<QString>("change");
        QTest::addColumn<Outcome>("outcome");
        QTest::addColumn<QString>("message");

        const auto row = [](const char *change, Outcome outcome, const char *message) {
            QTest::newRow(change) << QString::fromLatin1(change) << outcome
                                  << QString::fromLatin1(message);
        };
        // The correct delta over an untouched 1.0 tree.
        row("base matches", Outcome::Installed, "");
        // The whole package gives it the root's mode; so does the delta.
        row("kept file of another mode", Outcome::Installed, "");
        // The local file and the kept file are checked against the hash of the 1.0 content, so any
        // edit refuses the delta.
        row("patched file changed locally", Outcome::DropsDelta,
            "is not the one the delta package was made from");
        row("patched file missing", Outcome::DropsDelta, "which is missing or not a regular file");
        // The link's target holds 1.0's exact bytes, so only the file type refuses it.
        row("patched file a link to its old content", Outcome::DropsDelta,
            "which is missing or not a regular file");
        row("patched file too large to patch", Outcome::DropsDelta,
            "which is too large to be patched");
        row("kept file changed locally", Outcome::DropsDelta,
            "is not the one the delta package was made from");
        row("kept file missing", Outcome::DropsDelta, "which is missing or not a regular file");
        // The signature's base must match the deltaBase the package is offered with; the message
        // quotes the trusted comment actually signed.
        row("signed for another base", Outcome::DropsDelta,
            "signed for another component or version (vesk-package project=vesk name=core "
            "type=app version=2.0 base=0.9)");
        row("signed as the whole package", Outcome::DropsDelta,
            "signed for another component or version (vesk-package project=vesk name=core "
            "type=app version=2.0)");
        row("not signed", Outcome::DropsDelta, "The package is not signed.");
        row("patch cut short", Outcome::DropsDelta,
            "cannot be applied (the patch is not one zstd frame)");
        row("patch with a flipped byte", Outcome::DropsDelta,
            "does not give the file the delta package names");
        row("patch of another file", Outcome::DropsDelta,
            "does not give the file the delta package names");
        row("result differs from its hash", Outcome::DropsDelta,
            "does not give the file the delta package names");
        row("hash not hexadecimal", Outcome::DropsDelta, "names no valid hash");
        row("manifest names another base", Outcome::DropsDelta,
            "is not a delta package from version 1.0");
        row("manifest names no base", Outcome::DropsDelta,
            "is not a delta package from version 1.0");
        // installedVersion 1.1 against a delta made from 1.0.
        row("another version installed", Outcome::DropsDelta,
            "installs over version 1.0, not over the installed version 1.1");
        // An empty message matches any text, since every string contains the empty string.
        row("damaged archive", Outcome::DropsDelta, "");
        // The three Fails rows offer the archive with an empty deltaBase and expect dropsDelta()
        // to be false. Verified, the base=1.0 signature gives the package away; unverified, the
        // manifest does.
        row("delta passed off as the whole package", Outcome::Fails,
            "signed for another component or version (vesk-package project=vesk name=core "
            "type=app version=2.0 base=1.0)");
        row("delta passed off as the whole package, unverified", Outcome::Fails,
            "is a delta package from version 1.0, offered as a whole package");
        row("patch in a whole package, unverified", Outcome::Fails,
            "but it is not a delta package");
    }

    void installation()
    {
        QFETCH(QString, change);
        QFETCH(Outcome, outcome);
        QFETCH(QString, message);
        // True only in the row whose name equals name; delta() uses the same test on its flaw.
        const auto is = [&change](const char *name) { return change == QLatin1String(name); };
        // Built first, in separate directories, so that it does not depend on anything this row
        // changes.
        const QMap<QString, QByteArray> reference = installedByTheWholePackage();
        QVERIFY(!reference.isEmpty());

        const QString root = path(QStringLiteral("root"));
        const QString archive = path(QStringLiteral("download/from-1.0/core.zip"));
        QVERIFY(writeInstallation(root));
        // Rows that name no flaw of the builder get the correct delta.
        DeltaBuilder builder = delta(change);
        // A package whose manifest names no base but still holds a patch element.
        if (is("patch in a whole package, unverified"))
            builder =
                DeltaBuilder("core", "").patch("lib", "libvesk.so", Library, changed(Library));
        QVERIFY(builder.write(archive));
        // The damage happens before signing, so the signature matches the damaged bytes. Rejection
        // must therefore come from reading the archive, not from the signature.
        if (is("damaged archive"))
            QVERIFY(TestFiles::write(archive, flippedInTheMiddle(TestFiles::read(archive))));
        // 1.0 matches the deltaBase the package is offered with; 0.9 and empty are the two
        // signature rows. "not signed" writes no .minisig at all.
        QString signedBase = QStringLiteral("1.0");
        if (is("signed for another base"))
            signedBase = QStringLiteral("0.9");
        if (is("signed as the whole package"))
            signedBase.clear();
        if (!is("not signed"))
            QVERIFY(sign(archive, signedBase));

        const auto write = [&root](const char *relative, const QByteArray &data) {
            return TestFiles::write(root + QLatin1Char('/') + QLatin1String(relative), data,
                                    Directory);
        };
        // Each local change is made after the package is built and signed, as a user's edit would
        // be.
        if (is("patched file changed locally"))
            QVERIFY(write("lib/libvesk.so", flippedInTheMiddle(Library)));
        if (is("patched file missing"))
            QVERIFY(QFile::remove(root + QLatin1String("/lib/libvesk.so")));
        // libvesk.so becomes a symbolic link to a copy of 1.0's library elsewhere. The final check
        // shows the installer did not write through the link.
        if (is("patched file a link to its old content")) {
            QVERIFY(TestFiles::write(path(QStringLiteral("elsewhere/libvesk.so")), Library));
            QVERIFY(QFile::remove(root + QLatin1String("/lib/libvesk.so")));
            QVERIFY(QFile::link(path(QStringLiteral("elsewhere/libvesk.so")),
                                root + QLatin1String("/lib/libvesk.so")));
        }
        if (is("patched file too large to patch")) {
            // Sparse: no room is taken, and the size alone refuses it.
            QFile large(root + QLatin1String("/lib/libvesk.so"));
            // resize() extends the file to one byte past MaxFileSize; the expected message refers
            // to size alone.
            QVERIFY(large.resize(DeltaPatch::MaxFileSize + 1));
        }
        if (is("kept file changed locally"))
            QVERIFY(write("share/unchanged.txt", "edited by hand\n"));
        // Expected to install, because the whole package leaves the kept file with the root's mode
        // too, so the reference snapshot matches either way.
        if (is("kept file of another mode"))
            QVERIFY(QFile::setPermissions(root + QLatin1String("/share/unchanged.txt"),
                                          QFile::ReadOwner | QFile::WriteOwner));
        if (is("kept file missing"))
            QVERIFY(QFile::remove(root + QLatin1String("/share/unchanged.txt")));

        // The three rows that offer the archive with an empty deltaBase, as a whole package.
        const bool asWhole = change.startsWith(QLatin1String("delta passed off")) ||
                             change.startsWith(QLatin1String("patch in a whole"));
        // Rows ending in "unverified" install without setTrust.
        const bool verify = !change.endsWith(QLatin1String("unverified"));
        // Taken after all local changes, so a failure must leave exactly those changes in place.
        const auto before = TreeSnapshot::of(root);
        // installedVersion is 1.1 only for "another version installed"; the empty string gives 1.0
        // in package().
        Installation installation(
            {package(root, archive, asWhole ? QString() : QStringLiteral("1.0"),
                     is("another version installed") ? QStringLiteral("1.1") : QString())},
            sandbox.home());
        const Attempt attempt = install(installation, verify);

        // On success, the delta tree must match the whole package's tree file for file.
        if (outcome == Outcome::Installed) {
            QVERIFY2(attempt.installed, qPrintable(attempt.failure.message()));
            QCOMPARE(TreeSnapshot::difference(reference, TreeSnapshot::of(root)), QString());
            return;
        }
        // On failure, this checks, in order: whether the caller may fetch the whole package
        // instead, the message, that the only package (index 0) failed, that the rollback is
        // complete, that the tree is unchanged and that no staging is left.
        QVERIFY(!attempt.installed);
        QCOMPARE(attempt.failure.dropsDelta(), outcome == Outcome::DropsDelta);
        QVERIFY2(attempt.failure.message().contains(message),
                 qPrintable(attempt.failure.message()));
        QCOMPARE(installation.failedPackage(), 0);
        QVERIFY(installation.rollBack({}).isEmpty());
        QCOMPARE(TreeSnapshot::difference(before, TreeSnapshot::of(root)), QString());
        QVERIFY(!QFileInfo::exists(Installation::applicationStaging(root)));
        // For the link row, the link's target still holds 1.0's library. In every other row,
        // nothing was written there; TestFiles::read reports an absent file as "<missing>".
        QVERIFY(TestFiles::read(path(QStringLiteral("elsewhere/libvesk.so"))) ==
                (is("patched file a link to its old content") ? Library : "<missing>"));
    }

    // A delta that fails is replaced by the whole package within the same run: the package
    // staged before it stays staged, and the run ends as the whole packages would end it.
    void wholePackageReplacesTheDeltaInTheSameRun()
    {
        // The tree the run must end with, although its delta part fails.
        const QMap<QString, QByteArray> reference = installedByTheWholePackage();
        QVERIFY(!reference.isEmpty());
        const QString root = path(QStringLiteral("root"));
        QVERIFY(writeInstallation(root));
        // libvesk.so already holds the 2.0 content, so it no longer matches the hash of 1.0 that
        // the delta requires, and the delta fails while being staged.
        QVERIFY(
            TestFiles::write(root + QLatin1String("/lib/libvesk.so"), changed(Library), Directory));
        const QString deltaArchive = path(QStringLiteral("download/from-1.0/core.zip"));
        const QString fullArchive = path(QStringLiteral("download/core.zip"));
        const QString chatArchive = path(QStringLiteral("download/chat.zip"));
        // The delta is signed for base 1.0 and the whole package for no base; each matches the
        // deltaBase it is offered with.
        QVERIFY(delta().write(deltaArchive) && sign(deltaArchive, QStringLiteral("1.0")));
        QVERIFY(writeFull(fullArchive) && sign(fullArchive, QString()));
        QVERIFY(PackageBuilder()
                    .add("chat.so", "chat 2.0")
                    .add("chat.xml", PackageBuilder::manifest("vesk", "chat", "plugin",
                                                              {{".", "chat.so", "add"}}))
                    .write(chatArchive));
        // The chat plug-in installs below the sandbox home and is signed with the four-argument
        // trustedComment, without a base.
        Installation::Package chat{update("chat", "plugin"), chatArchive,
                                   Installation::pluginRoot(sandbox.home())};
        QFile chatFile(chatArchive);
        QVERIFY(chatFile.open(QIODevice::ReadOnly));
        QVERIFY(TestFiles::write(
            chatArchive + QLatin1String(".minisig"),
            key.sign(chatFile.readAll(), PackageSignature::trustedComment(
                                             QStringLiteral("vesk"), QStringLiteral("chat"),
                                             QStringLiteral("plugin"), QStringLiteral("2.0"))
                                             .toUtf8())));
        chat.signature = chatArchive + QLatin1String(".minisig");

        // Package 0 is the plug-in and package 1 is the delta, so a package is already staged when
        // the delta fails.
        Installation installation({chat, package(root, deltaArchive, QStringLiteral("1.0"))},
                                  sandbox.home());
        Attempt attempt = install(installation);
        QVERIFY(!attempt.installed);
        // dropsDelta() is what allows replaceDelta() on the failed package.
        QVERIFY(attempt.failure.dropsDelta());
        QCOMPARE(installation.failedPackage(), 1);

        // Only the failed delta, and only with a whole package, can be replaced.
        QVERIFY(!installation.replaceDelta(0, package(root, fullArchive, QString())));
        QVERIFY(!installation.replaceDelta(1, package(root, deltaArchive, QStringLiteral("1.0"))));
        QVERIFY(installation.replaceDelta(1, package(root, fullArchive, QString())));
        QVERIFY(!installation.replaceDelta(1, package(root, fullArchive, QString())));
        const Attempt again = install(installation);
        QVERIFY2(again.installed, qPrintable(again.failure.message()));
        // Staging went on with the replaced package; then both were applied.
        QCOMPARE(attempt.started, (QList<int>{0, 1}));
        QCOMPARE(again.started, (QList<int>{1, 0, 1}));
        // The result must equal the whole package's tree, although libvesk.so held 2.0's content
        // before the run.
        auto whole = reference;
        QCOMPARE(TreeSnapshot::difference(whole, TreeSnapshot::of(root)), QString());
        QCOMPARE(
            TestFiles::read(Installation::pluginRoot(sandbox.home()) + QLatin1String("chat.so")),
            QByteArray("chat 2.0"));
    }

    void failureThatKeepsTheDeltaCannotBeReplaced()
    {
        const QString root = path(QStringLiteral("root"));
        QVERIFY(writeInstallation(root));
        const QString deltaArchive = path(QStringLiteral("download/from-1.0/core.zip"));
        QVERIFY(delta().write(deltaArchive) && sign(deltaArchive, QStringLiteral("1.0")));
        // Not newer than the installed version: the whole package would be refused alike.
        Installation installation(
            {package(root, deltaArchive, QStringLiteral("1.0"), QStringLiteral("2.0"))},
            sandbox.home());
        const Attempt attempt = install(installation);
        QVERIFY(!attempt.installed);
        QVERIFY(!attempt.failure.dropsDelta());
        QVERIFY(!installation.replaceDelta(0, package(root, deltaArchive, QString())));
        QVERIFY(installation.rollBack({}).isEmpty());
    }
};

// A main() without a GUI application. The .moc include is needed because the Q_OBJECT class is
// declared in this .cpp file.
QTEST_GUILESS_MAIN(TestDelta)
#include "tst_delta.moc"
