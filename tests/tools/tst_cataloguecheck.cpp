/*
 * Tests the catalogue check of the update server, both in process through CatalogueCheck::run and
 * as the vesk-update-server --check command. Each test gets a fresh directory from init(), with
 * two core versions and one chat plugin published and signed by a fixed test key. Each data row
 * applies one Breakage function to that directory. It then states how many entries the check
 * should read, a substring that exactly one problem line must contain, and how many problem lines
 * there are in all.
 */
#include "Sandbox.h"
#include "TestFiles.h"
#include "TestSigningKey.h"
#include "ToolProcess.h"

#include "CatalogueCheck.h"
#include "PublicKeys.h"
#include "Publisher.h"

#include "PackageSignature.h"
#include "TrustedKeys.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

namespace {

using Breakage = std::function<bool(const QString &work)>;

QString at(const QString &work, const char *relative)
{
    return work + QLatin1Char('/') + QLatin1String(relative);
}

QByteArray read(const QString &path)
{
    QFile file(path);
    // A missing or unreadable file reads as an empty array.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A signature of the package as minisign makes it, by a signer that shares no code with ours.
bool sign(const QString &package, const TestSigningKey &key, const QString &comment)
{
    // The signature goes beside the package with .minisig appended; a failed open or a write of
    // nothing returns false.
    QFile signature(package + QLatin1String(".minisig"));
    return signature.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           signature.write(key.sign(read(package), comment.toUtf8())) > 0;
}

// The publisher's key, always the same.
const TestSigningKey &publisherKey()
{
    // Built once per process from 32 bytes of 'k', so every test and every row signs with the same
    // key.
    static const TestSigningKey key(QByteArray(32, 'k'));
    return key;
}

bool signFor(const QString &work, const char *name, const char *type, const char *version,
             const TestSigningKey &key, const char *signedVersion = nullptr)
{
    // The package sits at www/<name>/<version>/<name>.zip. signedVersion changes only the version
    // named in the trusted comment, which is what coreSignedForAnotherVersion needs.
    const QString package =
        work + QStringLiteral("/www/%1/%2/%1.zip").arg(QLatin1String(name), QLatin1String(version));
    return sign(package, key,
                PackageSignature::trustedComment(
                    QStringLiteral("vesk"), QLatin1String(name), QLatin1String(type),
                    QLatin1String(signedVersion ? signedVersion : version)));
}

bool replaceInFile(const QString &path, const QString &pattern, const QByteArray &with)
{
    QByteArray text = read(path);
    const QByteArray changed = QString::fromUtf8(text)
                                   .replace(QRegularExpression(pattern), QString::fromUtf8(with))
                                   .toUtf8();
    // Returns false when the pattern changed nothing, so a breakage whose pattern no longer
    // matches fails the row's QVERIFY instead of leaving the catalogue sound.
    return changed != text && TestFiles::write(path, changed);
}

// The catalogue and packages that each row of the check's table breaks, in the working
// directory w.
QString chatEntry(const QString &w)
{
    return at(w, "catalogue/vesk_chat_plugin-2.0.xml");
}

bool nothing(const QString &)
{
    // The sound row's breakage, which leaves the directory as init() made it.
    return true;
}

bool truncateChatEntry(const QString &w)
{
    // Cuts the entry off in the middle of an element, so it is no longer well-formed XML.
    return TestFiles::write(chatEntry(w), "<?xml version=\"1.0\"?><update name=\"chat\"><ver");
}

bool chatVersionOutOfTheGrammar(const QString &w)
{
    return replaceInFile(chatEntry(w), QStringLiteral("<version>2.0</version>"),
                         "<version>2.0beta</version>");
}

bool chatWithoutName(const QString &w)
{
    return replaceInFile(chatEntry(w), QStringLiteral(" name=\"chat\""), "");
}

bool chatWithoutLink(const QString &w)
{
    return replaceInFile(chatEntry(w), QStringLiteral("<link>[^<]*</link>"), "");
}

bool coreTwin(const QString &w)
{
    const QString copy = at(w, "catalogue/vesk_core_app-1.4.0.xml");
    // A second core entry whose version reads 1.4.0, equal in order to 1.4, still linking to the
    // 1.4 package.
    return QFile::copy(at(w, "catalogue/vesk_core_app-1.4.xml"), copy) &&
           replaceInFile(copy, QStringLiteral("<version>1.4</version>"),
                         "<version>1.4.0</version>");
}

bool chatPackageMissing(const QString &w)
{
    return QFile::remove(at(w, "www/chat/2.0/chat.zip"));
}

bool chatSignatureMissing(const QString &w)
{
    return QFile::remove(at(w, "www/chat/2.0/chat.zip.minisig"));
}

bool chatSignedByAnotherKey(const QString &w)
{
    // Signs chat 2.0 again with a default-constructed TestSigningKey, which the row expects not to
    // be trusted.
    return signFor(w, "chat", "plugin", "2.0", TestSigningKey());
}

bool coreSignedForAnotherVersion(const QString &w)
{
    // The right key, but the 1.4 package gets a trusted comment that names 1.3.
    return signFor(w, "core", "app", "1.4", publisherKey(), "1.3");
}

bool corePackageChanged(const QString &w)
{
    // Overwrites the 1.3 package after it was signed and leaves its signature in place.
    return TestFiles::write(at(w, "www/core/1.3/core.zip"), "not the package");
}

} // namespace

// Lets std::function values travel through QTest data columns.
Q_DECLARE_METATYPE(Breakage)

// vesk-update-server --check: every problem of a catalogue that the server or the updater would
// meet, one a line, and nothing for a sound catalogue.
class TestCatalogueCheck : public QObject
{
    Q_OBJECT

private:
    Sandbox sandbox;
    // Recreated in each init(), so every row starts from a newly published catalogue; replacing it
    // deletes the previous directory.
    std::unique_ptr<QTemporaryDir> work;

    QString path(const char *relative) const { return at(work->path(), relative); }

    bool publish(const char *name, const char *type, const char *version)
    {
        // Publisher writes the package and the catalogue entry; signFor then signs the package
        // with the publisher key, outside Publisher.
        PackageMaker::Recipe recipe;
        recipe.project = QStringLiteral("vesk");
        recipe.name = QLatin1String(name);
        recipe.type = QLatin1String(type);
        recipe.version = QLatin1String(version);
        recipe.baseUrl = QStringLiteral("http://packages.example/vesk/");
        recipe.payloadDir = path("payload");
        QString error;
        const bool published = Publisher(path("www"), path("catalogue")).publish(recipe, error) &&
                               signFor(work->path(), name, type, version, publisherKey());
        if (!published)
            qWarning("%s", qPrintable(error));
        return published;
    }

    CatalogueCheck::Report check()
    {
        TrustedKeys keys;
        QString error;
        // A key directory that cannot be loaded aborts the whole test run, not just one row.
        if (!PublicKeys::load(path("keys"), keys, error))
            qFatal("%s", qPrintable(error));
        return CatalogueCheck::run(path("catalogue"), path("www"), &keys);
    }

private slots:
    void init()
    {
        // Three entries result: core 1.3, core 1.4 and chat 2.0, which is the count the sound row
        // expects.
        work = std::make_unique<QTemporaryDir>();
        QVERIFY(TestFiles::write(path("payload/lib/libvesk.so"), "library\n"));
        QVERIFY(TestFiles::write(path("keys/update.pub"), publisherKey().publicKeyFile()));
        QVERIFY(publish("core", "app", "1.3"));
        QVERIFY(publish("core", "app", "1.4"));
        QVERIFY(publish("chat", "plugin", "2.0"));
    }

    void problemsOneALine_data()
    {
        QTest::addColumn<Breakage>("breakage");
        // Rows whose chat entry cannot be read leave it out and expect 2; the twin adds an entry
        // and expects 4.
        QTest::addColumn<int>("entries");
        QTest::addColumn<QString>("problem"); // %1: the working directory
        // The total number of problem lines, of which exactly one must contain problem.
        QTest::addColumn<int>("lines");
        const QString chat = QStringLiteral("vesk_chat_plugin-2.0.xml: ");
        QTest::newRow("sound") << Breakage(nothing) << 3 << QString() << 0;
        QTest::newRow("malformed entry")
            << Breakage(truncateChatEntry) << 2 << chat + QLatin1String("left out: ") << 1;
        QTest::newRow("version out of the grammar")
            << Breakage(chatVersionOutOfTheGrammar) << 2
            << chat + QLatin1String("left out: \"2.0beta\" is not a version") << 1;
        QTest::newRow("no name") << Breakage(chatWithoutName) << 2
                                 << chat + QLatin1String("left out: no name or no version") << 1;
        // The copy also links to the package signed for 1.4: that is the second line.
        QTest::newRow("two entries of one version")
            << Breakage(coreTwin) << 4
            << QStringLiteral("vesk_core_app-1.4.0.xml and vesk_core_app-1.4.xml: two entries "
                              "of vesk core app 1.4.0")
            << 2;
        QTest::newRow("no link") << Breakage(chatWithoutLink) << 3
                                 << chat + QLatin1String("no link") << 1;
        QTest::newRow("package missing")
            << Breakage(chatPackageMissing) << 3
            << chat + QLatin1String("http://packages.example/vesk/chat/2.0/chat.zip is not in ")
            << 1;
        QTest::newRow("not signed")
            << Breakage(chatSignatureMissing) << 3
            << chat + QLatin1String("%1/www/chat/2.0/chat.zip.minisig is missing: the package "
                                    "is not signed")
            << 1;
        QTest::newRow("unknown key")
            << Breakage(chatSignedByAnotherKey) << 3
            << QStringLiteral("which is not among the trusted update keys") << 1;
        QTest::newRow("signed for another version")
            << Breakage(coreSignedForAnotherVersion) << 3
            << QStringLiteral("vesk_core_app-1.4.xml: %1/www/core/1.4/core.zip.minisig: The "
                              "package is signed for another component or version")
            << 1;
        QTest::newRow("package changed after signing")
            << Breakage(corePackageChanged) << 3
            << QStringLiteral("The signature of the package is not valid.") << 1;
    }

    void problemsOneALine()
    {
        QFETCH(Breakage, breakage);
        QFETCH(int, entries);
        QFETCH(QString, problem);
        QFETCH(int, lines);
        // The breakage must report success, or the row would check an unbroken directory.
        QVERIFY(breakage(work->path()));
        const CatalogueCheck::Report report = check();
        QCOMPARE(report.entries, entries);
        if (problem.isEmpty()) {
            QCOMPARE(report.problems, QStringList());
            return;
        }
        // %1 stands for this test's temporary directory, which differs on every run.
        const QString expected = QString(problem).replace(QLatin1String("%1"), work->path());
        // filter() keeps the lines that contain expected as a substring. Exactly one may match,
        // and the full report is printed when not.
        const QStringList matching = report.problems.filter(expected);
        QVERIFY2(matching.size() == 1, qPrintable(report.problems.join(QLatin1Char('\n'))));
        QCOMPARE(report.problems.size(), lines);
    }

    // The operator's command: the report on standard output, its sum on the last line, and
    // the exit status.
    void commandLine()
    {
        // VESK_UPDATE_SERVER is a build-time definition that names the server binary.
        const QString server = QStringLiteral(VESK_UPDATE_SERVER);
        const QStringList arguments = {QStringLiteral("--check"),    path("catalogue"),
                                       QStringLiteral("--packages"), path("www"),
                                       QStringLiteral("--keys"),     path("keys/update.pub")};
        ToolProcess::Result result = ToolProcess::run(server, arguments);
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.output, path("catalogue").toUtf8() + ": 3 entries read, no problem\n");

        QVERIFY(QFile::remove(path("www/chat/2.0/chat.zip.minisig")));
        result = ToolProcess::run(server, arguments);
        QCOMPARE(result.exitCode, 1);
        // trimmed() drops the final newline, so the split gives just the problem line and the
        // summary line.
        const QList<QByteArray> lines = result.output.trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines.first().startsWith("vesk_chat_plugin-2.0.xml: "));
        QCOMPARE(lines.last(), path("catalogue").toUtf8() + ": 3 entries read, 1 problem");

        result = ToolProcess::run(server, {QStringLiteral("--check"), path("catalogue"),
                                           QStringLiteral("--keys"), path("keys")});
        // Options that cannot go together exit with 2, while problems found in a catalogue give 1.
        QCOMPARE(result.exitCode, 2);
        QVERIFY2(result.errors.contains("--keys needs --packages"), result.errors.constData());
        // A catalogue directory that does not exist is also reported with exit status 1.
        QCOMPARE(ToolProcess::run(server, {QStringLiteral("--check"), path("nothing")}).exitCode,
                 1);
    }
};

QTEST_GUILESS_MAIN(TestCatalogueCheck)
#include "tst_cataloguecheck.moc"
