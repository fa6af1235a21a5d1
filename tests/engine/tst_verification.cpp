#include "EngineFixture.h"
#include "FakeHttpServer.h"
#include "FakeUpdateServer.h"
#include "PackageBuilder.h"
#include "Sandbox.h"
#include "ScriptedHost.h"
#include "TestFiles.h"
#include "TestSigningKey.h"
#include "TreeSnapshot.h"

#include "engine/VeskUpdaterEngine.h"

#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

namespace {

const QByteArray Comment = "vesk-package project=vesk name=core type=app version=2.0";

QByteArray flipped(QByteArray data, qsizetype at)
{
    data[at] = char(data.at(at) ^ 0x01);
    return data;
}

} // namespace

// A whole run with update keys installed: the package and its signature come from a web
// server, and only a package that one of the keys signed for exactly this update, newer than
// the installed version, is installed. Every refusal leaves the installation as it was and
// nothing of the archive extracted.
class TestVerification : public QObject
{
    Q_OBJECT

private:
    Sandbox sandbox;
    std::unique_ptr<QTemporaryDir> work;
    QString appDir;
    QString root;
    TestSigningKey key;
    TestSigningKey stranger;
    QByteArray package;

    QString at(const QString &relative) const { return root + QLatin1Char('/') + relative; }

    // A client that reports core at the version its version file holds, or nothing without one.
    bool installClient(const QByteArray &installed)
    {
        const QString versionFile = ClientStandIn::versionFile(root, sandbox.home(), "core", "app");
        return (installed.isEmpty() || TestFiles::write(versionFile, installed + '\n')) &&
               ClientStandIn::installReporting(appDir, {{"vesk", "core", "app", versionFile}});
    }

    // The settings of an engine that installs into root, asks updates for its updates and
    // fetches their packages from web.
    EngineSettings settingsFor(const FakeUpdateServer &updates, const FakeHttpServer &web) const
    {
        EngineSettings settings;
        EngineFixture::pointAt(settings, appDir, updates.port(),
                               {QStringLiteral("vesk-updater"), QStringLiteral("-root"), root});
        settings.packagePort = web.port();
        return settings;
    }

    // The update server's answer of every row: core 2.0, its package at /core.zip.
    static FakeUpdateServer offeringCore()
    {
        return FakeUpdateServer::answering(FakeUpdateServer::document(
            {FakeUpdateServer::update("core", "app", "http://localhost/core.zip")}));
    }

    // A whole run, from the check to the end of the installation, as the windows drive it; the
    // host answers what it asks. betweenRuns, when given, acts after the download and before
    // the installation; its false ends the run there.
    static bool runToEnd(VeskUpdaterEngine &engine, ScriptedHost &host,
                         const std::function<bool()> &betweenRuns = {})
    {
        engine.setHost(&host);
        if (!engine.checkUpdates())
            return false;
        QSignalSpy downloaded(&engine, &VeskUpdaterEngine::downloadFinished);
        engine.beginDownload();
        if (!downloaded.wait(20000) || (betweenRuns && !betweenRuns()))
            return false;
        QSignalSpy finished(&engine, &VeskUpdaterEngine::installFinished);
        engine.installUpdates();
        return finished.wait(20000);
    }

private slots:
    // The one package every row serves, in one form or another.
    void initTestCase()
    {
        QTemporaryDir dir;
        const QString archive = dir.filePath(QStringLiteral("core.zip"));
        QVERIFY(PackageBuilder()
                    .add("about.txt", "Vesk 2.0")
                    .add("core.version", "2.0\n")
                    .add("core.xml", PackageBuilder::manifest(
                                         "vesk", "core", "app",
                                         {{".", "about.txt", "add"}, {".", "core.version", "add"}}))
                    .write(archive));
        package = TestFiles::read(archive);
    }

    void init()
    {
        work = std::make_unique<QTemporaryDir>();
        appDir = work->filePath(QStringLiteral("app"));
        root = work->filePath(QStringLiteral("root"));
        QVERIFY(TestFiles::write(at(QStringLiteral("vesk")), "client"));
        QVERIFY(TestFiles::write(at(QStringLiteral("about.txt")), "Vesk 1.0"));
        QVERIFY(TestFiles::write(appDir + QLatin1String("/update-keys/publisher.pub"),
                                 key.publicKeyFile()));
    }

    void cleanup() { work.reset(); }

    void onlyWhatAKeySignedForThisUpdateInstalls_data()
    {
        QTest::addColumn<QByteArray>("served");    // the archive the web server gives
        QTest::addColumn<QByteArray>("signature"); // empty: no signature file (404)
        QTest::addColumn<QByteArray>("installed"); // the version the client reports
        QTest::addColumn<QString>("refusal");      // empty: installed

        const QByteArray good = key.sign(package, Comment);
        QTest::newRow("signed") << package << good << QByteArray("1.0") << QString();
        QTest::newRow("rotated key signed")
            << package << key.sign(package, Comment) << QByteArray("1.0") << QString();
        QTest::newRow("signature missing (404)") << package << QByteArray() << QByteArray("1.0")
                                                 << QStringLiteral("The package is not signed.");
        QTest::newRow("one flipped byte in the archive")
            << flipped(package, 40) << good << QByteArray("1.0")
            << QStringLiteral("The signature of the package is not valid.");
        QTest::newRow("key not among the update keys")
            << package << stranger.sign(package, Comment) << QByteArray("1.0")
            << QStringLiteral("The package is signed with key ");
        // Checked before the archive is opened: a broken archive meets the signature first.
        QTest::newRow("not even an archive, signed by a stranger")
            << QByteArray("<html>not a package</html>")
            << stranger.sign("<html>not a package</html>", Comment) << QByteArray("1.0")
            << QStringLiteral("The package is signed with key ");
        QTest::newRow("signed for another version")
            << package
            << key.sign(package, "vesk-package project=vesk name=core type=app version=2.1")
            << QByteArray("1.0")
            << QStringLiteral("The package is signed for another component or version");
        QTest::newRow("signed for another component")
            << package
            << key.sign(package, "vesk-package project=vesk name=chat type=app version=2.0")
            << QByteArray("1.0")
            << QStringLiteral("The package is signed for another component or version");
        QTest::newRow("legacy signature")
            << package << key.signLegacy(package, Comment) << QByteArray("1.0")
            << QStringLiteral("The package has a legacy signature");
        QTest::newRow("oversized signature file")
            << package << good + QByteArray(8000, '\n') << QByteArray("1.0")
            << QStringLiteral("The signature of the package is not valid.");
        QTest::newRow("truncated signature file")
            << package << good.left(good.size() / 2) << QByteArray("1.0")
            << QStringLiteral("The signature of the package is not valid.");
        QTest::newRow("older than installed")
            << package << good << QByteArray("3.0")
            << QStringLiteral("The update core 2.0 is not newer than the installed version 3.0");
        QTest::newRow("the installed version again")
            << package << good << QByteArray("2.0")
            << QStringLiteral("The update core 2.0 is not newer than the installed version 2.0");
    }

    void onlyWhatAKeySignedForThisUpdateInstalls()
    {
        QFETCH(QByteArray, served);
        QFETCH(QByteArray, signature);
        QFETCH(QByteArray, installed);
        QFETCH(QString, refusal);
        if (qstrcmp(QTest::currentDataTag(), "rotated key signed") == 0) {
            // The old key is still installed beside the new one.
            QVERIFY(TestFiles::write(appDir + QLatin1String("/update-keys/old.pub"),
                                     stranger.publicKeyFile()));
        }
        QMap<QByteArray, QByteArray> files{{"/core.zip", served}};
        if (!signature.isEmpty())
            files.insert("/core.zip.minisig", signature);
        FakeHttpServer web = FakeHttpServer::anyPort(FakeHttpServer::serving(files));
        QVERIFY(web.start());
        QVERIFY(installClient(installed));
        FakeUpdateServer updates = offeringCore();
        QVERIFY(updates.start());

        const auto before = TreeSnapshot::of(root);
        ScriptedHost host;
        VeskUpdaterEngine engine(settingsFor(updates, web));
        QVERIFY(runToEnd(engine, host));

        if (refusal.isEmpty()) {
            QVERIFY2(engine.installSuccess, qPrintable(host.texts().value(0)));
            QCOMPARE(TestFiles::read(at(QStringLiteral("about.txt"))), QByteArray("Vesk 2.0"));
            QVERIFY(!engine.getLog().contains(QStringLiteral("not verified")));
            return;
        }
        QVERIFY(!engine.installSuccess);
        QVERIFY2(host.texts().value(0).startsWith(refusal), qPrintable(host.texts().value(0)));
        QCOMPARE(host.texts().value(1), QStringLiteral("Failed installing package core"));
        QCOMPARE(TreeSnapshot::difference(before, TreeSnapshot::of(root)), QString());
        QVERIFY(!QFileInfo::exists(root + QLatin1String("/.vesk-update")));
    }

    // The keys are read once in a run: keys that go (or come) between the download and the
    // installation change nothing, so a package of a stranger is not installed unverified.
    void keysAreReadOncePerRun()
    {
        FakeHttpServer web = FakeHttpServer::anyPort(FakeHttpServer::serving(
            {{"/core.zip", package}, {"/core.zip.minisig", stranger.sign(package, Comment)}}));
        QVERIFY(web.start());
        QVERIFY(installClient("1.0"));
        FakeUpdateServer updates = offeringCore();
        QVERIFY(updates.start());
        const auto before = TreeSnapshot::of(root);
        ScriptedHost host;
        VeskUpdaterEngine engine(settingsFor(updates, web));
        QVERIFY(runToEnd(engine, host, [this] {
            return QDir(appDir + QLatin1String("/update-keys")).removeRecursively();
        }));
        QVERIFY(!engine.installSuccess);
        QVERIFY2(
            host.texts().value(0).startsWith(QStringLiteral("The package is signed with key ")),
            qPrintable(host.texts().value(0)));
        QCOMPARE(TreeSnapshot::difference(before, TreeSnapshot::of(root)), QString());
    }

    // The archive verified is the archive extracted: one put in its place by name after its
    // download (as a second updater writing into the same directory did) is never read.
    void archiveReplacedAfterItsDownloadIsNotInstalled()
    {
        FakeHttpServer web = FakeHttpServer::anyPort(FakeHttpServer::serving(
            {{"/core.zip", package}, {"/core.zip.minisig", key.sign(package, Comment)}}));
        QVERIFY(web.start());
        QVERIFY(installClient("1.0"));
        FakeUpdateServer updates = offeringCore();
        QVERIFY(updates.start());
        ScriptedHost host;
        VeskUpdaterEngine engine(settingsFor(updates, web));
        const QString forged = work->filePath(QStringLiteral("forged.zip"));
        QVERIFY(PackageBuilder()
                    .add("about.txt", "forged")
                    .add("run-me.sh", "echo forged")
                    .add("core.xml", PackageBuilder::manifest(
                                         "vesk", "core", "app",
                                         {{".", "about.txt", "add"}, {".", "run-me.sh", "add"}}))
                    .write(forged));
        QVERIFY(runToEnd(engine, host, [&engine, &forged] {
            const QString archive = engine.getArchiveFile(0);
            return QFile::rename(forged, archive + QLatin1String(".new")) &&
                   QFile::remove(archive) &&
                   QFile::rename(archive + QLatin1String(".new"), archive);
        }));
        QVERIFY2(engine.installSuccess, qPrintable(host.texts().value(0)));
        QCOMPARE(TestFiles::read(at(QStringLiteral("about.txt"))), QByteArray("Vesk 2.0"));
        QVERIFY(!QFileInfo::exists(at(QStringLiteral("run-me.sh"))));
    }

    // Without update keys packages install as before, and the log says they were not verified.
    void withoutKeysTheLogSaysSo()
    {
        QVERIFY(QDir(appDir + QLatin1String("/update-keys")).removeRecursively());
        FakeHttpServer web =
            FakeHttpServer::anyPort(FakeHttpServer::serving({{"/core.zip", package}}));
        QVERIFY(web.start());
        QVERIFY(installClient({}));
        FakeUpdateServer updates = offeringCore();
        QVERIFY(updates.start());
        ScriptedHost host;
        VeskUpdaterEngine engine(settingsFor(updates, web));
        // Said on standard error: the installation log keeps its own form.
        QTest::ignoreMessage(QtWarningMsg,
                             "Packages were not verified: no update key is installed.");
        QVERIFY(runToEnd(engine, host));
        // Without keys no signature is asked for.
        QCOMPARE(web.requests().size(), 2);
        QVERIFY(engine.installSuccess);
        QVERIFY(!engine.getLog().contains(QStringLiteral("verified")));

        // A build that requires signatures refuses the same package.
        QVERIFY(TestFiles::write(at(QStringLiteral("about.txt")), "Vesk 1.0"));
        EngineSettings strictBuild = settingsFor(updates, web);
        strictBuild.signaturesRequired = true;
        VeskUpdaterEngine strict(strictBuild);
        QVERIFY(runToEnd(strict, host));
        QVERIFY(!strict.installSuccess);
        QCOMPARE(TestFiles::read(at(QStringLiteral("about.txt"))), QByteArray("Vesk 1.0"));
    }
};

QTEST_MAIN(TestVerification)
#include "tst_verification.moc"
