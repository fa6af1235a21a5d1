/*
 * Tests the vesk-mkpackage binary by running it through ToolProcess in a fresh temporary directory
 * for each test, with a key pair made by its own --generate-key in init(). Helpers build argument
 * lists for publishing, signing, withdrawing and publishing signed packages, and write payloads
 * for versions 1.2 to 1.5. Other helpers read the results back. TreeSnapshot shows that a refused
 * run left the directory unchanged, and offered() asks an in-process UpdateServer what a client at
 * some version would get. installOver13() installs a package through Installation, so a delta can
 * be compared with its whole package.
 */
#include "Sandbox.h"
#include "TestFiles.h"
#include "ToolProcess.h"
#include "TreeSnapshot.h"
#include "VersionCases.h"

#include "UpdateServer.h"

#include "Blake2bHash.h"
#include "Installation.h"
#include "Manifest.h"
#include "PackageSignature.h"
#include "TrustedKeys.h"
#include "Update.h"
#include "VersionNumber.h"

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

#include <memory>

namespace {

// Given to every run of the tool, so each run, --generate-key in init() included, gets the key
// password variable set from this same array.
const QByteArray NoPassword;

QString comment(const QString &version, const QString &base = QString())
{
    // Trusted comment for vesk core app at version; base is empty for a whole package and names
    // the base version for a delta.
    return PackageSignature::trustedComment(QStringLiteral("vesk"), QStringLiteral("core"),
                                            QStringLiteral("app"), version, base);
}

// The application's library in each version: 512 KiB that compress about as code does, a
// little changed from one version to the next; 1.2's is another library altogether.
QByteArray library(const QString &version)
{
    // The bytes come from a xorshift generator with shifts 13, 17 and 5, reduced modulo 23 to
    // values from 0 to 22. Seed 9 for 1.2 and seed 1 for every other version make 1.2 unrelated to
    // the rest.
    QByteArray data(512 * 1024, Qt::Uninitialized);
    quint32 state = version == QLatin1String("1.2") ? 9 : 1;
    for (char &c : data) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = char(state % 23);
    }
    // generation is 2 for 1.5, 1 for 1.4 (the bool converts to 1) and 0 otherwise. Generation g
    // adds g to every 601st byte from offset 100*g. So 1.4 differs from 1.3 in 873 bytes (offsets
    // 100, 701, ... up to 524172), and 1.5 differs from 1.4 in 873 more, from offset 200.
    const int generation = version == QLatin1String("1.5") ? 2 : version == QLatin1String("1.4");
    for (int g = 1; g <= generation; ++g) {
        for (qsizetype at = 100 * g; at < data.size(); at += 601)
            data[at] = char(data.at(at) + g);
    }
    return data;
}

// What the server offers a client with core at the installed version: "version link", or the
// marker of the request element.
QString offered(const QString &catalogue, const QString &installed)
{
    // Builds an UpdateServer straight from the catalogue directory and asks it in process, with no
    // network involved.
    const UpdateServer server(catalogue);
    QByteArray document;
    QString problem;
    // Returns "malformed" when the server refuses the request itself.
    if (!server.answer("<s><update><component project='vesk' name='core' type='app' version='" +
                           installed.toUtf8() + "' /></update></s>",
                       document, problem))
        return QStringLiteral("malformed");
    QXmlStreamReader reader(document);
    QString version, link, marker;
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (reader.name() == QLatin1String("version"))
            version = reader.readElementText();
        else if (reader.name() == QLatin1String("link"))
            link = reader.readElementText();
        else if (reader.name() != QLatin1String("updates") &&
                 reader.name() != QLatin1String("request"))
            marker = reader.name().toString();
    }
    // A response with no version element returns the name of the last other element read, such as
    // noSuchComponent once every version is withdrawn; updates and request are never taken as that
    // marker.
    return version.isEmpty() ? marker : version + QLatin1Char(' ') + link;
}

} // namespace

// vesk-mkpackage as a publisher runs it: what it writes, what it refuses, and that a refusal
// writes nothing; withdrawal, and packages signed after they were built.
class TestMkpackage : public QObject
{
    Q_OBJECT

private:
    Sandbox sandbox;
    const QString tool = QStringLiteral(VESK_MKPACKAGE);
    // Replaced in each init(), so every test and data row starts from a new directory that holds
    // only the payload and the key pair.
    std::unique_ptr<QTemporaryDir> work;

    QString path(const QString &name) const { return work->filePath(name); }
    QString path(const char *name) const { return path(QLatin1String(name)); }
    QString archive(const QString &version) const
    {
        // Where a whole package of core at version lives: www/core/<version>/core.zip.
        return path(QStringLiteral("www/core/%1/core.zip").arg(version));
    }

    QStringList publishArguments(const QString &version) const
    {
        // Carries neither --sign nor --unsigned; signedArguments and some tests add one of them.
        return {QStringLiteral("--name"),
                QStringLiteral("core"),
                QStringLiteral("--type"),
                QStringLiteral("app"),
                QStringLiteral("--package-version"),
                version,
                QStringLiteral("--payload"),
                path("payload"),
                QStringLiteral("--base-url"),
                QStringLiteral("http://packages.example/"),
                QStringLiteral("--packages"),
                path("www"),
                QStringLiteral("--catalogue"),
                path("catalogue")};
    }
    QStringList signedArguments(const QString &version) const
    {
        // signing.key is one of the files written by --generate-key with path("signing") in
        // init(); signingKey() reads its partner, signing.pub.
        return publishArguments(version) << QStringLiteral("--sign") << path("signing.key");
    }
    QStringList onPublished(const char *mode, const QString &version) const
    {
        // For the modes that act on a version already built, so there is no type, payload or base
        // URL.
        return {QLatin1String(mode),
                QStringLiteral("--name"),
                QStringLiteral("core"),
                QStringLiteral("--package-version"),
                version,
                QStringLiteral("--packages"),
                path("www"),
                QStringLiteral("--catalogue"),
                path("catalogue")};
    }

    ToolProcess::Result run(const QStringList &arguments)
    {
        // Every run gets the key password variable from NoPassword.
        return ToolProcess::run(tool, arguments, &NoPassword);
    }
    bool succeeds(const QStringList &arguments)
    {
        const ToolProcess::Result result = run(arguments);
        // The tool's error output is printed, so a failing QVERIFY(succeeds(...)) shows why it
        // failed.
        if (result.exitCode != 0)
            qWarning("%s", result.errors.constData());
        return result.exitCode == 0;
    }

    bool minisignSign(const QString &key, const QString &trustedComment,
                      const QString &file = QString())
    {
        // Signs with the minisign found on PATH, using key as the secret key and trustedComment as
        // the trusted comment; file defaults to the 1.4 package. When no minisign is found, the
        // run cannot start and this returns false.
        const QString minisign = QStandardPaths::findExecutable(QStringLiteral("minisign"));
        return ToolProcess::run(minisign, {QStringLiteral("-S"), QStringLiteral("-s"), key,
                                           QStringLiteral("-m"),
                                           file.isEmpty() ? archive(QStringLiteral("1.4")) : file,
                                           QStringLiteral("-t"), trustedComment})
                   .exitCode == 0;
    }

    QString delta(const QString &version, const QString &base) const
    {
        // A delta of version from base: www/core/<version>/from-<base>/core.zip.
        return path(QStringLiteral("www/core/%1/from-%2/core.zip").arg(version, base));
    }

    // The files of a version, in payload-<version>: the library, a file no version changes,
    // one that 1.4 removes and one that it adds.
    bool writeVersion(const QString &version)
    {
        const QString dir = path(QLatin1String("payload-") + version) + QLatin1Char('/');
        // compare() below zero means older, so 1.2 and 1.3 get lib/gone.so, and 1.4 and 1.5 get
        // share/new.txt.
        const bool beforeFour = VersionNumber::compare(version, QStringLiteral("1.4")) < 0;
        return TestFiles::write(dir + QLatin1String("lib/libvesk.so"), library(version)) &&
               TestFiles::write(dir + QLatin1String("share/same.txt"), "the same in every one\n") &&
               (beforeFour ? TestFiles::write(dir + QLatin1String("lib/gone.so"), "gone in 1.4")
                           : TestFiles::write(dir + QLatin1String("share/new.txt"), "new in 1.4"));
    }

    QStringList versionArguments(const QString &version)
    {
        QStringList arguments = signedArguments(version);
        // The value after --payload is replaced by this version's own payload directory.
        arguments[arguments.indexOf(QStringLiteral("--payload")) + 1] =
            path(QLatin1String("payload-") + version);
        // 1.4 drops lib/gone.so, which its payload no longer has.
        if (version == QLatin1String("1.4"))
            arguments << QStringLiteral("--remove") << QStringLiteral("lib/gone.so");
        return arguments;
    }

    bool publishVersions(const QStringList &versions)
    {
        // Stops at the first version that cannot be written or published.
        for (const QString &version : versions) {
            if (!writeVersion(version) || !succeeds(versionArguments(version)))
                return false;
        }
        return true;
    }

    TrustedKeys signingKey() const
    {
        MinisignPublicKey key;
        MinisignPublicKey::parse(TestFiles::read(path("signing.pub")), key);
        // A trust set holding only the key from signing.pub, the partner of the key that --sign
        // uses.
        TrustedKeys keys;
        keys.add(key);
        return keys;
    }

    // Installs a package of 1.4 over the files of 1.3 at root, as the updater does.
    bool installOver13(const QString &root, const QString &archive, const QString &deltaBase)
    {
        // Needs payload-1.3, so a test calls this only after writeVersion with "1.3". root also
        // gets a file named vesk before the 1.3 files are copied in.
        if (!QDir(path("payload-1.3")).exists() || !TestFiles::write(root + QLatin1String("/vesk")))
            return false;
        QDirIterator it(path("payload-1.3"), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            // Each file keeps its path below payload-1.3, so payload-1.3/lib/gone.so lands at
            // root/lib/gone.so.
            if (!TestFiles::write(root + file.mid(path("payload-1.3").size()),
                                  TestFiles::read(file)))
                return false;
        }
        const QString none;
        const Update update(QStringLiteral("vesk"), QStringLiteral("core"), QStringLiteral("app"),
                            QStringLiteral("1.4"), none, none, none, none, none, none,
                            QStringLiteral("http://packages.example/core/1.4/core.zip"), false, 0);
        // The installed version is 1.3 and the signature is read from beside the archive;
        // deltaBase stays empty for a whole package.
        Installation::Package package{&update, archive, root, QStringLiteral("1.3"),
                                      archive + QLatin1String(".minisig")};
        package.deltaBase = deltaBase;
        Installation installation({package}, sandbox.home());
        installation.setTrust(signingKey(), true);
        // install() runs first and commit() only after it succeeds; a refusal prints the failure's
        // message.
        if (!installation.install({})) {
            qWarning("%s", qPrintable(installation.failure().message()));
            return false;
        }
        installation.commit();
        return true;
    }

    QStringList filesBelow(const char *directory) const
    {
        QStringList files;
        QDirIterator it(path(directory), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next().mid(path(directory).size() + 1);
        // Sorted, so comparisons with literal lists do not depend on the order of directory
        // iteration.
        files.sort();
        return files;
    }

private slots:
    void init()
    {
        work = std::make_unique<QTemporaryDir>();
        QVERIFY(TestFiles::write(path("payload/lib/libvesk.so"), "library\n"));
        // Writes the key pair, signing.key and signing.pub, that --sign, --keys, signingKey() and
        // minisignSign rely on.
        QVERIFY(succeeds({QStringLiteral("--generate-key"), path("signing")}));
    }

    void versionsOutOfTheGrammarAreRefused_data()
    {
        QTest::addColumn<QString>("version");
        // One row per invalid text, named by rowName so that control characters and non-ASCII
        // bytes stay readable in the test output.
        for (const QString &version : VersionCases::invalid())
            QTest::newRow(VersionCases::rowName(version)) << version;
    }

    void versionsOutOfTheGrammarAreRefused()
    {
        QFETCH(QString, version);
        // The snapshot is taken before the run, and the run must leave every path, mode and byte
        // the same.
        const auto before = TreeSnapshot::of(work->path());
        const ToolProcess::Result result = run(publishArguments(version));
        QCOMPARE(result.exitCode, 1);
        // The empty version has a message of its own; any other version is quoted back as given.
        QVERIFY2(result.errors.contains(version.isEmpty()
                                            ? QByteArray("a version is needed")
                                            : "\"" + version.toUtf8() + "\" is not a version"),
                 result.errors.constData());
        QCOMPARE(TreeSnapshot::difference(before, TreeSnapshot::of(work->path())), QString());
    }

    void versionsOfTheGrammarArePublished_data()
    {
        QTest::addColumn<QString>("version");
        for (const QString &version : VersionCases::valid())
            QTest::newRow(VersionCases::rowName(version)) << version;
    }

    void versionsOfTheGrammarArePublished()
    {
        QFETCH(QString, version);
        // Each row runs in a fresh directory, so every version is published into an empty
        // catalogue with no --sign.
        const ToolProcess::Result result = run(publishArguments(version));
        QVERIFY2(result.exitCode == 0, result.errors.constData());
        QCOMPARE(result.output, "core " + version.toUtf8() + " published\n");
        QVERIFY(QFileInfo::exists(archive(version)));
        QVERIFY(
            QFileInfo::exists(path(QStringLiteral("catalogue/vesk_core_app-%1.xml").arg(version))));
    }

    // Each version a pair of files of its own, complete, each signature valid for its version;
    // the entries link to them.
    void everyVersionIsAPairOfItsOwn()
    {
        QVERIFY(succeeds(signedArguments(QStringLiteral("1.3"))));
        QVERIFY(succeeds(signedArguments(QStringLiteral("1.4"))));
        QCOMPARE(filesBelow("www"), (QStringList{QStringLiteral("core/1.3/core.zip"),
                                                 QStringLiteral("core/1.3/core.zip.minisig"),
                                                 QStringLiteral("core/1.4/core.zip"),
                                                 QStringLiteral("core/1.4/core.zip.minisig")}));
        QCOMPARE(filesBelow("catalogue"), (QStringList{QStringLiteral("vesk_core_app-1.3.xml"),
                                                       QStringLiteral("vesk_core_app-1.4.xml")}));
        TrustedKeys keys;
        // The same trust set as signingKey(), built inline.
        keys.add([this] {
            MinisignPublicKey key;
            MinisignPublicKey::parse(TestFiles::read(path("signing.pub")), key);
            return key;
        }());
        for (const QString &version : {QStringLiteral("1.3"), QStringLiteral("1.4")}) {
            // verify returns a failure that converts to false when the signature is valid for
            // comment(version), a whole package with no base.
            const PackageFailure failure = PackageSignature::verify(
                Blake2bHash::ofFile(archive(version)),
                TestFiles::read(archive(version) + QLatin1String(".minisig")), keys,
                comment(version));
            QVERIFY2(!failure, qPrintable(failure.message()));
        }
        // A client at 1.2 gets the newest version, 1.4, with the link to its package.
        QCOMPARE(offered(path("catalogue"), QStringLiteral("1.2")),
                 QStringLiteral("1.4 http://packages.example/core/1.4/core.zip"));
    }

    // 1.4 published with deltas from 1.3, a few changes away, and from 1.2, whose library is
    // another altogether: the first is kept beside the package and signed for its base, the
    // second would not be much smaller than the package and leaves nothing. Installed over 1.3,
    // the delta gives exactly what the package gives.
    void deltasFromEarlierVersions()
    {
        // 1.2 and 1.3 are published first, and signed, so 1.4 has packages to make deltas from.
        QVERIFY(publishVersions({QStringLiteral("1.2"), QStringLiteral("1.3")}));
        QVERIFY(writeVersion(QStringLiteral("1.4")));
        const ToolProcess::Result result =
            run(versionArguments(QStringLiteral("1.4"))
                << QStringLiteral("--delta-from") << QStringLiteral("1.3")
                << QStringLiteral("--delta-from") << QStringLiteral("1.2"));
        QVERIFY2(result.exitCode == 0, result.errors.constData());
        // One message per --delta-from, in the order given, then the publication line; the
        // percentages vary, hence the pattern.
        QVERIFY2(
            QRegularExpression(QStringLiteral("^core 1.4: delta from 1.3, [0-9.]+ % of the whole "
                                              "package\ncore 1.4: no delta from 1.2, it would be "
                                              "[0-9.]+ % of the whole package, not below 60 %\n"
                                              "core 1.4 published\n$"))
                .match(QString::fromUtf8(result.output))
                .hasMatch(),
            result.output.constData());
        QCOMPARE(filesBelow("www").filter(QStringLiteral("core/1.4/")),
                 (QStringList{QStringLiteral("core/1.4/core.zip"),
                              QStringLiteral("core/1.4/core.zip.minisig"),
                              QStringLiteral("core/1.4/from-1.3/core.zip"),
                              QStringLiteral("core/1.4/from-1.3/core.zip.minisig")}));
        // The refused delta leaves not even its directory behind.
        QVERIFY(!QFileInfo::exists(path("www/core/1.4/from-1.2")));
        const qint64 deltaSize =
            QFileInfo(delta(QStringLiteral("1.4"), QStringLiteral("1.3"))).size();
        // The integer form of a delta smaller than 60 % of the package: a 200000-byte package
        // allows at most 119999 bytes.
        QVERIFY(deltaSize * 100 < QFileInfo(archive(QStringLiteral("1.4"))).size() * 60);

        // Signed for its base, which nothing else may take it for.
        const QString deltaArchive = delta(QStringLiteral("1.4"), QStringLiteral("1.3"));
        const QByteArray hash = Blake2bHash::ofFile(deltaArchive);
        const QByteArray signature = TestFiles::read(deltaArchive + QLatin1String(".minisig"));
        // No failure when the signature is checked for base 1.3, and a failure when the same
        // signature is checked as one for the whole 1.4 package.
        QVERIFY(!PackageSignature::verify(hash, signature, signingKey(),
                                          comment(QStringLiteral("1.4"), QStringLiteral("1.3"))));
        QVERIFY(PackageSignature::verify(hash, signature, signingKey(),
                                         comment(QStringLiteral("1.4"))));

        // Patched, kept, added and removed, each file as it changed.
        QProcess unzip;
        // unzip -p writes the archive member core.xml to standard output, which is read here as
        // the delta's manifest.
        unzip.start(QStringLiteral("unzip"),
                    {QStringLiteral("-p"), deltaArchive, QStringLiteral("core.xml")});
        QVERIFY(unzip.waitForFinished(30000));
        QByteArray text = unzip.readAllStandardOutput();
        QBuffer buffer(&text);
        buffer.open(QIODevice::ReadOnly);
        Manifest manifest;
        QVERIFY(manifest.read(buffer));
        QCOMPARE(manifest.bases(), QStringList{QStringLiteral("1.3")});
        QStringList actions;
        for (const Manifest::File &file : manifest.files())
            actions << file.path + QLatin1Char('/') + file.name + QLatin1Char(' ') + file.action;
        QCOMPARE(actions, (QStringList{QStringLiteral("lib/libvesk.so patch"),
                                       QStringLiteral("share/new.txt add"),
                                       QStringLiteral("share/same.txt keep"),
                                       QStringLiteral("lib/gone.so remove")}));

        const QString whole = path("installed-whole");
        const QString patched = path("installed-delta");
        // Two directories start from the same 1.3 files. One gets the whole 1.4 package and the
        // other the delta from 1.3, and the two must end up identical.
        QVERIFY(installOver13(whole, archive(QStringLiteral("1.4")), QString()));
        QVERIFY(installOver13(patched, deltaArchive, QStringLiteral("1.3")));
        QCOMPARE(TreeSnapshot::difference(TreeSnapshot::of(whole), TreeSnapshot::of(patched)),
                 QString());
        // The patched library must match the generator's output for 1.4 byte for byte.
        QCOMPARE(TestFiles::read(patched + QLatin1String("/lib/libvesk.so")),
                 library(QStringLiteral("1.4")));
    }

    void deltaShareIsSettable_data()
    {
        QTest::addColumn<QString>("share");
        QTest::addColumn<bool>("kept");
        // With no --delta-share, the default, 60 % by the tool's message, keeps the delta from
        // 1.3.
        QTest::newRow("default") << QString() << true;
        // The row expects the delta from 1.3 to be more than 1 % of the package, so it is dropped.
        QTest::newRow("1 %") << QStringLiteral("1") << false;
        QTest::newRow("100 %") << QStringLiteral("100") << true;
    }

    void deltaShareIsSettable()
    {
        QFETCH(QString, share);
        QFETCH(bool, kept);
        QVERIFY(publishVersions({QStringLiteral("1.3")}));
        QVERIFY(writeVersion(QStringLiteral("1.4")));
        QStringList arguments = versionArguments(QStringLiteral("1.4"))
                                << QStringLiteral("--delta-from") << QStringLiteral("1.3");
        if (!share.isEmpty())
            arguments << QStringLiteral("--delta-share") << share;
        const ToolProcess::Result result = run(arguments);
        QVERIFY2(result.exitCode == 0, result.errors.constData());
        QCOMPARE(QFileInfo::exists(delta(QStringLiteral("1.4"), QStringLiteral("1.3"))), kept);
        QCOMPARE(QFileInfo::exists(path("www/core/1.4/from-1.3")), kept);
        QVERIFY2(result.output.contains(kept ? "delta from 1.3" : "no delta from 1.3"),
                 result.output.constData());
    }

    // Each refused before anything is written; the directories stay byte for byte as they were.
    void deltaRefusalsWriteNothing_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message"); // %1: the working directory
        // Builds the --delta-from pair; some rows add other options after it.
        const auto from = [](const char *base) {
            return QStringList{QStringLiteral("--delta-from"), QLatin1String(base)};
        };
        // Rows whose options conflict expect exit 2; every other refusal expects 1.
        QTest::newRow("base out of the grammar")
            << from("1.4beta") << 1 << "no delta from \"1.4beta\": it is not a version";
        QTest::newRow("base the same version")
            << from("1.5") << 1 << "no delta from 1.5: it is not older than 1.5";
        QTest::newRow("base a newer version")
            << from("1.6") << 1 << "no delta from 1.6: it is not older than 1.5";
        QTest::newRow("base never published")
            << from("1.1") << 1
            << "no package of core 1.1 to make a delta from: %1/www/core/1.1/core.zip";
        QTest::newRow("base package of another component")
            << from("1.0") << 1
            << "%1/www/core/1.0/core.zip is not a whole package of core app (vesk)";
        // Refused because the test writes a file at the 1.5 delta's path beforehand.
        QTest::newRow("delta published already")
            << from("1.3") << 1
            << "%1/www/core/1.5/from-1.3/core.zip exists already: a published file is never "
               "replaced";
        // Both --delta-share rows name a valid base, 1.4, so only the share is at fault.
        QTest::newRow("share of 0 %")
            << (from("1.4") << QStringLiteral("--delta-share") << QStringLiteral("0")) << 1
            << "a percentage from 1 to 100, not 0";
        QTest::newRow("share not a number")
            << (from("1.4") << QStringLiteral("--delta-share") << QStringLiteral("most")) << 1
            << "--delta-share takes a percentage from 1 to 100, not \"most\"";
        QTest::newRow("with a withdrawal") << (from("1.4") << QStringLiteral("--withdraw")) << 2
                                           << "--withdraw and --delta-from exclude each other";
    }

    void deltaRefusalsWriteNothing()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        QVERIFY(publishVersions({QStringLiteral("1.3"), QStringLiteral("1.4")}));
        // Another component's package where the one of core 1.0 would be.
        QVERIFY(
            succeeds({QStringLiteral("--name"), QStringLiteral("chat"), QStringLiteral("--type"),
                      QStringLiteral("plugin"), QStringLiteral("--package-version"),
                      QStringLiteral("1.0"), QStringLiteral("--payload"), path("payload"),
                      QStringLiteral("--packages"), path("www"), QStringLiteral("--catalogue"),
                      path("catalogue"), QStringLiteral("--sign"), path("signing.key")}));
        QVERIFY(QDir().mkpath(path("www/core/1.0")));
        QVERIFY(QFile::copy(path("www/chat/1.0/chat.zip"), path("www/core/1.0/core.zip")));
        // A file where the 1.5 delta from 1.3 would go, for the "delta published already" row.
        QVERIFY(TestFiles::write(delta(QStringLiteral("1.5"), QStringLiteral("1.3")), "earlier"));
        QVERIFY(writeVersion(QStringLiteral("1.5")));

        // Taken after all of the setup, so only the refused run is compared.
        const auto snapshot = TreeSnapshot::of(work->path());
        const ToolProcess::Result result =
            run(versionArguments(QStringLiteral("1.5")) << arguments);
        QCOMPARE(result.exitCode, exitCode);
        // The working directory replaces %1 in the fetched copy of the message.
        QVERIFY2(
            result.errors.contains(message.replace(QLatin1String("%1"), work->path()).toUtf8()),
            result.errors.constData());
        QCOMPARE(TreeSnapshot::difference(snapshot, TreeSnapshot::of(work->path())), QString());
    }

    // Built for signing later, its deltas too: the package is offered only once every one of
    // them is signed for its base as well.
    void deltasSignedLaterWithMinisign()
    {
        QVERIFY(publishVersions({QStringLiteral("1.4")}));
        QVERIFY(writeVersion(QStringLiteral("1.5")));
        QStringList arguments = versionArguments(QStringLiteral("1.5"));
        // --sign becomes --unsigned and the key path is dropped, so 1.5 and its delta are built
        // for signing later.
        arguments.replace(arguments.indexOf(QStringLiteral("--sign")),
                          QStringLiteral("--unsigned"));
        arguments.removeAll(path("signing.key"));
        ToolProcess::Result result =
            run(arguments << QStringLiteral("--delta-from") << QStringLiteral("1.4"));
        QVERIFY2(result.exitCode == 0, result.errors.constData());
        // The output tells the publisher to sign the delta too, with base=1.4 in its trusted
        // comment.
        QVERIFY2(result.output.contains("from-1.4/core.zip as well, with \"base=1.4\" at the end "
                                        "of its trusted comment"),
                 result.output.constData());
        const QString deltaArchive = delta(QStringLiteral("1.5"), QStringLiteral("1.4"));
        QVERIFY(QFileInfo::exists(deltaArchive));
        QVERIFY(!QFileInfo::exists(deltaArchive + QLatin1String(".minisig")));

        const QStringList publishSigned = onPublished("--publish-signed", QStringLiteral("1.5"))
                                          << QStringLiteral("--keys") << path("signing.pub");
        // Only the whole package is signed at this point, so --publish-signed must still refuse
        // because of the unsigned delta.
        QVERIFY(minisignSign(path("signing.key"), comment(QStringLiteral("1.5")),
                             archive(QStringLiteral("1.5"))));
        result = run(publishSigned);
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(
            result.errors.contains(deltaArchive.toUtf8() + ".minisig: The package is not signed."),
            result.errors.constData());
        // Signed as the whole package: refused too.
        QVERIFY(minisignSign(path("signing.key"), comment(QStringLiteral("1.5")), deltaArchive));
        result = run(publishSigned);
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.errors.contains("signed for another component or version"),
                 result.errors.constData());
        // After both refusals, the entry still waits under catalogue/unsigned.
        QVERIFY(QFileInfo::exists(path("catalogue/unsigned/vesk_core_app-1.5.xml")));

        // With the base in its trusted comment the delta passes, and the entry moves into the
        // catalogue.
        QVERIFY(minisignSign(path("signing.key"),
                             comment(QStringLiteral("1.5"), QStringLiteral("1.4")), deltaArchive));
        result = run(publishSigned);
        QVERIFY2(result.exitCode == 0, result.errors.constData());
        QVERIFY(QFileInfo::exists(path("catalogue/vesk_core_app-1.5.xml")));
    }

    void refusalsWriteNothing_data()
    {
        QTest::addColumn<QString>("before"); // withdraw, unsigned, or remove the entry of 1.4
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("signing"); // sign, none, both
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message"); // %1: the working directory
        const QString none;
        QTest::newRow("lower version")
            << none << "1.3"
            << "sign" << 1
            << "core 1.3 is not newer than 1.4, published in %1/catalogue/vesk_core_app-1.4.xml";
        QTest::newRow("same version")
            << none << "1.4"
            << "sign" << 1
            << "core 1.4 is not newer than 1.4, published in %1/catalogue/vesk_core_app-1.4.xml";
        // 1.4.0 equals 1.4 in the version order, so it is not newer.
        QTest::newRow("same version written otherwise")
            << none << "1.4.0"
            << "sign" << 1 << "core 1.4.0 is not newer than 1.4, published";
        QTest::newRow("version out of the grammar")
            << none << "1.5beta"
            << "sign" << 1 << "\"1.5beta\" is not a version";
        QTest::newRow("unsigned into a signed catalogue")
            << none << "1.5"
            << "none" << 1
            << "the packages of vesk are signed (%1/catalogue/vesk_core_app-1.4.xml): sign this "
               "one with --sign, or build it for signing later with --unsigned";
        // Only the entry is removed; the package file that stays behind still blocks the same
        // version.
        QTest::newRow("same version again, its entry gone")
            << "remove"
            << "1.4"
            << "sign" << 1
            << "%1/www/core/1.4/core.zip exists already: a published file is never replaced";
        QTest::newRow("withdrawn version again")
            << "withdraw"
            << "1.4"
            << "sign" << 1
            << "core 1.4 is not newer than 1.4, withdrawn in "
               "%1/catalogue/withdrawn/vesk_core_app-1.4.xml; a withdrawn version is not "
               "published again, the repair is a newer version";
        // 1.3.1 lies between the published 1.3 and the withdrawn 1.4, and still counts as not
        // newer.
        QTest::newRow("older than a withdrawn version")
            << "withdraw"
            << "1.3.1"
            << "sign" << 1 << "core 1.3.1 is not newer than 1.4, withdrawn";
        QTest::newRow("as new as one waiting for its signature")
            << "unsigned"
            << "1.5"
            << "sign" << 1
            << "core 1.5 is not newer than 1.5, waiting for its signature in "
               "%1/catalogue/unsigned/vesk_core_app-1.5.xml";
        QTest::newRow("signed and unsigned at once")
            << none << "1.5"
            << "both" << 2 << "--sign and --unsigned exclude each other";
    }

    // The directories stay byte for byte as they were.
    void refusalsWriteNothing()
    {
        QFETCH(QString, before);
        QFETCH(QString, version);
        QFETCH(QString, signing);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        // Every row starts with 1.4 published and signed.
        QVERIFY(succeeds(signedArguments(QStringLiteral("1.4"))));
        if (before == QLatin1String("withdraw"))
            QVERIFY(succeeds(onPublished("--withdraw", QStringLiteral("1.4"))));
        else if (before == QLatin1String("unsigned"))
            QVERIFY(
                succeeds(publishArguments(QStringLiteral("1.5")) << QStringLiteral("--unsigned")));
        else if (before == QLatin1String("remove"))
            QVERIFY(QFile::remove(path("catalogue/vesk_core_app-1.4.xml")));
        // "none" publishes without --sign, and "both" adds --unsigned to the signed arguments.
        QStringList arguments =
            signing == QLatin1String("none") ? publishArguments(version) : signedArguments(version);
        if (signing == QLatin1String("both"))
            arguments << QStringLiteral("--unsigned");

        // Taken after the setup steps, so only the refused run must change nothing.
        const auto snapshot = TreeSnapshot::of(work->path());
        const ToolProcess::Result result = run(arguments);
        QCOMPARE(result.exitCode, exitCode);
        QVERIFY2(result.errors.contains(message.arg(work->path()).toUtf8()),
                 result.errors.constData());
        QCOMPARE(TreeSnapshot::difference(snapshot, TreeSnapshot::of(work->path())), QString());
    }

    // A publication that fails once its files are written takes them back: nothing is left
    // that would block publishing that version once the cause is gone.
    void failureAfterTheArchiveLeavesNothing()
    {
        // A directory at .vesk_core_app-1.5.xml.part in the catalogue makes the run fail with
        // "cannot write". The snapshot includes that directory, so the run must remove everything
        // else it wrote.
        QVERIFY(QDir().mkpath(path("catalogue/.vesk_core_app-1.5.xml.part")));
        const auto snapshot = TreeSnapshot::of(work->path());
        const ToolProcess::Result result = run(signedArguments(QStringLiteral("1.5")));
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.errors.contains("cannot write"), result.errors.constData());
        QCOMPARE(TreeSnapshot::difference(snapshot, TreeSnapshot::of(work->path())), QString());
        // With the directory gone, the same publication succeeds, so nothing left behind blocks
        // it.
        QVERIFY(QDir().rmdir(path("catalogue/.vesk_core_app-1.5.xml.part")));
        QVERIFY(succeeds(signedArguments(QStringLiteral("1.5"))));
    }

    void withdrawalOffersThePreviousVersion()
    {
        QVERIFY(succeeds(signedArguments(QStringLiteral("1.3"))));
        QVERIFY(succeeds(signedArguments(QStringLiteral("1.4"))));
        // The files under www before the withdrawal; withdrawing must not touch them.
        const QStringList files = filesBelow("www");
        QCOMPARE(offered(path("catalogue"), QStringLiteral("1.2")),
                 QStringLiteral("1.4 http://packages.example/core/1.4/core.zip"));

        ToolProcess::Result result = run(onPublished("--withdraw", QStringLiteral("1.4")));
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.output, QByteArray("core 1.4 withdrawn; 1.3 is offered again\n"));
        QCOMPARE(offered(path("catalogue"), QStringLiteral("1.2")),
                 QStringLiteral("1.3 http://packages.example/core/1.3/core.zip"));
        QCOMPARE(filesBelow("www"), files);
        // The withdrawn entry moves to catalogue/withdrawn.
        QVERIFY(QFileInfo::exists(path("catalogue/withdrawn/vesk_core_app-1.4.xml")));

        result = run(onPublished("--withdraw", QStringLiteral("1.4")));
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.errors.contains("core 1.4 is withdrawn already: " +
                                        path("catalogue/withdrawn/vesk_core_app-1.4.xml").toUtf8()),
                 result.errors.constData());
        result = run(onPublished("--withdraw", QStringLiteral("9.9")));
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.errors.contains("core 9.9 of vesk is not published in " +
                                        path("catalogue").toUtf8()),
                 result.errors.constData());

        result = run(onPublished("--withdraw", QStringLiteral("1.3")));
        QCOMPARE(result.output,
                 QByteArray("core 1.3 withdrawn; no version of it is offered now\n"));
        // With 1.3 withdrawn too, the server answers with a noSuchComponent element and no
        // version.
        QCOMPARE(offered(path("catalogue"), QStringLiteral("1.2")),
                 QStringLiteral("noSuchComponent"));
    }

    // Built now, signed later with minisign: offered only once a signature checks out.
    void signedLaterWithMinisign()
    {
        QVERIFY(succeeds(signedArguments(QStringLiteral("1.3"))));
        // --unsigned builds the package and an entry under catalogue/unsigned, which the server
        // does not offer yet, so 1.3 stays offered.
        ToolProcess::Result result =
            run(publishArguments(QStringLiteral("1.4")) << QStringLiteral("--unsigned"));
        QVERIFY2(result.exitCode == 0, result.errors.constData());
        QVERIFY2(result.output.startsWith("core 1.4 built for signing later: sign "),
                 result.output.constData());
        QVERIFY(QFileInfo::exists(path("catalogue/unsigned/vesk_core_app-1.4.xml")));
        QVERIFY(QFileInfo::exists(archive(QStringLiteral("1.4"))));
        // left(3) compares only the version at the start of the "version link" answer.
        QCOMPARE(offered(path("catalogue"), QStringLiteral("1.2")).left(3), QStringLiteral("1.3"));

        const QStringList publishSigned = onPublished("--publish-signed", QStringLiteral("1.4"))
                                          << QStringLiteral("--keys") << path("signing.pub");
        // A second key pair, other.key and other.pub, for the attempt with an untrusted key.
        QVERIFY(succeeds({QStringLiteral("--generate-key"), path("other")}));
        const struct
        {
            QString key;
            QString comment;
            const char *refusal;
        } attempts[] = {
            {QString(), QString(), "The package is not signed."},
            {path("signing.key"), comment(QStringLiteral("1.3")),
             "The package is signed for another component or version"},
            {path("other.key"), comment(QStringLiteral("1.4")),
             "which is not among the trusted update keys"},
        };
        // Each attempt that has a key signs the 1.4 package again through minisignSign; the first
        // attempt has no key and runs with no signature at all.
        for (const auto &attempt : attempts) {
            if (!attempt.key.isEmpty())
                QVERIFY(minisignSign(attempt.key, attempt.comment));
            result = run(publishSigned);
            QCOMPARE(result.exitCode, 1);
            QVERIFY2(result.errors.contains(attempt.refusal), result.errors.constData());
            // After every refusal, clients are still offered 1.3.
            QCOMPARE(offered(path("catalogue"), QStringLiteral("1.2")).left(3),
                     QStringLiteral("1.3"));
        }

        QVERIFY(minisignSign(path("signing.key"), comment(QStringLiteral("1.4"))));
        result = run(publishSigned);
        QVERIFY2(result.exitCode == 0, result.errors.constData());
        QCOMPARE(result.output, QByteArray("core 1.4 published\n"));
        QCOMPARE(offered(path("catalogue"), QStringLiteral("1.2")),
                 QStringLiteral("1.4 http://packages.example/core/1.4/core.zip"));
        // Publishing moved the entry out of catalogue/unsigned and marked it as signed.
        QVERIFY(!QFileInfo::exists(path("catalogue/unsigned/vesk_core_app-1.4.xml")));
        QVERIFY(TestFiles::read(path("catalogue/vesk_core_app-1.4.xml"))
                    .contains("<signed>true</signed>"));
        // Without --keys, --publish-signed is a usage error with exit 2.
        QCOMPARE(run(onPublished("--publish-signed", QStringLiteral("1.4"))).exitCode, 2);
    }

    void commandLine()
    {
        ToolProcess::Result result = run({QStringLiteral("--version")});
        QCOMPARE(result.exitCode, 0);
        // VESK_VERSION is a build-time definition joined to the literal.
        QCOMPARE(result.output, QByteArray("vesk-mkpackage " VESK_VERSION "\n"));

        QStringList old = publishArguments(QStringLiteral("1.4"));
        // The older spelling, --version with a value, still publishes, with a warning that names
        // --package-version.
        old.replace(old.indexOf(QStringLiteral("--package-version")), QStringLiteral("--version"));
        result = run(old);
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.output, QByteArray("core 1.4 published\n"));
        QVERIFY2(result.errors.contains("warning: --version 1.4 names the package's version: "
                                        "write --package-version 1.4"),
                 result.errors.constData());

        result = run({QStringLiteral("--help")});
        // simplified() joins wrapped help lines, so each default is found even when it is broken
        // across lines.
        for (const char *fallback : {"[default: vesk]", "[default: http://localhost/]",
                                     "[default: packages]", "[default: catalogue]"})
            QVERIFY2(result.output.simplified().contains(fallback), fallback);
        // --withdraw without a version is a usage error with exit 2.
        QCOMPARE(
            run({QStringLiteral("--withdraw"), QStringLiteral("--name"), QStringLiteral("core")})
                .exitCode,
            2);
    }
};

QTEST_GUILESS_MAIN(TestMkpackage)
#include "tst_mkpackage.moc"
