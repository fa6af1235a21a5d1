/*
 * Tests how the update engine installs core 2.0 over a version 1.0 installation when a delta
 * package may also be published. Each run starts from init, which writes the 1.0 files into a
 * temporary root and the publisher's public key into the app directory. A test builds the
 * published files with `published`, serves them from a PackageHost, and drives check, download and
 * install through `runToEnd`. It then compares the root with a tree built by hand, counts the GET
 * requests per path and inspects the host's boxes. cleanup drops the temporary directory and the
 * `.Vesknet` directory under the sandbox home, so no row sees another row's state.
 */
#include "DeltaBuilder.h"
#include "EngineFixture.h"
#include "FakeUpdateServer.h"
#include "PackageBuilder.h"
#include "PackageHost.h"
#include "Sandbox.h"
#include "ScriptedHost.h"
#include "TestFiles.h"
#include "TestSigningKey.h"
#include "TreeSnapshot.h"

#include "engine/DownloadMeter.h"
#include "engine/VeskUpdaterEngine.h"
#include "package/PackageSignature.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// The whole package's path is also the URL the fake update server offers, and the delta sits under
// `from-1.0`, matching the installed version 1.0.
const QByteArray WholePath = "/core/2.0/core.zip";
const QByteArray DeltaPath = "/core/2.0/from-1.0/core.zip";

// Bytes that compress and differ from place to place, as a program's do.
QByteArray library(int size)
{
    // A linear congruential generator with fixed seed 7 gives the same bytes on every run, and `%
    // 19` keeps each byte in 0..18 so the data compresses. Worked example: 7*1103515245+12345
    // wraps to 3429651764, shifting by 16 gives 52332, and 52332 % 19 = 6 for the first byte.
    QByteArray data(size, Qt::Uninitialized);
    quint32 state = 7;
    for (char &c : data) {
        state = state * 1103515245 + 12345;
        c = char((state >> 16) % 19);
    }
    return data;
}

QByteArray changed(QByteArray data)
{
    // Flips one byte every 6007 bytes, starting at 501; for 400 KiB (409600 bytes) that changes 69
    // bytes, so the patch stays small next to the whole library.
    for (qsizetype at = 501; at < data.size(); at += 6007)
        data[at] = char(data.at(at) ^ 0x33);
    return data;
}

// The installer gives new files the mode of the root they go to; the files of the installation
// have it too, so that trees compare whole.
constexpr QFile::Permissions RootMode =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser | QFile::WriteUser |
    QFile::ExeUser | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;

// Built during static initialisation, before any test runs.
const QByteArray OldLibrary = library(400 * 1024);
const QByteArray NewLibrary = changed(OldLibrary);

// Returns an empty array when `write` fails; the read happens before the temporary directory is
// removed on return.
QByteArray archiveBytes(const std::function<bool(const QString &)> &write)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("package.zip"));
    return write(path) ? TestFiles::read(path) : QByteArray();
}

} // namespace

// The engine asks for the delta from the installed version first and falls back to the whole
// package: when no delta is published, and when the delta it got does not fit the installed
// files. Either way the result is the whole package's, and no box is shown for a delta.
class TestDeltaRun : public QObject
{
    Q_OBJECT

private:
    Sandbox sandbox;
    const TestSigningKey publisher;
    std::unique_ptr<QTemporaryDir> work;
    QString appDir;
    QString root;
    ScriptedHost host;

    QString at(const char *relative) const
    {
        return root + QLatin1Char('/') + QLatin1String(relative);
    }

    // The 1.0 layout, including `lib/libold.so`, which both packages remove; `&&` stops at the
    // first write that fails.
    bool writeInstallation(const QString &top)
    {
        const auto file = [&top](const char *relative, const QByteArray &data) {
            return TestFiles::write(top + QLatin1Char('/') + QLatin1String(relative), data,
                                    RootMode);
        };
        return file("vesk", "client") && file("core.version", "1.0\n") &&
               file("lib/libvesk.so", OldLibrary) && file("lib/libold.so", "obsolete");
    }

    static QByteArray wholePackage()
    {
        return archiveBytes([](const QString &path) {
            return PackageBuilder()
                .add("lib/libvesk.so", NewLibrary)
                .add("core.version", "2.0\n")
                .add("core.xml", PackageBuilder::manifest("vesk", "core", "app",
                                                          {{"lib", "libvesk.so", "add"},
                                                           {".", "core.version", "add"},
                                                           {"lib", "libold.so", "remove"}}))
                .write(path);
        });
    }

    // "corrupt patch" flips the middle byte of the patch, and "manifest of another base" declares
    // base 0.9. Any other value, including "signed for another base", builds a delta that fits the
    // installed files.
    static QByteArray deltaPackage(const QByteArray &flaw)
    {
        QByteArray patch = DeltaBuilder::patchOf(OldLibrary, NewLibrary);
        if (flaw == "corrupt patch")
            patch[patch.size() / 2] = char(patch.at(patch.size() / 2) ^ 0xff);
        return archiveBytes([&](const QString &path) {
            return DeltaBuilder("core", flaw == "manifest of another base" ? "0.9" : "1.0")
                .patch("lib", "libvesk.so", DeltaBuilder::hashText(OldLibrary),
                       DeltaBuilder::hashText(NewLibrary), patch)
                .add(".", "core.version", "2.0\n")
                .remove("lib", "libold.so")
                .write(path);
        });
    }

    QByteArray signatureOf(const QByteArray &archive, const QString &base) const
    {
        const QString comment =
            PackageSignature::trustedComment(QStringLiteral("vesk"), QStringLiteral("core"),
                                             QStringLiteral("app"), QStringLiteral("2.0"), base);
        return publisher.sign(archive, comment.toUtf8());
    }

    // The files of the package host: the whole package unless the row withholds it, and the
    // delta as the row has it.
    QMap<QByteArray, QByteArray> published(const QByteArray &delta, bool withWhole)
    {
        QMap<QByteArray, QByteArray> files;
        if (withWhole) {
            const QByteArray whole = wholePackage();
            files.insert(WholePath, whole);
            files.insert(WholePath + ".minisig", signatureOf(whole, QString()));
        }
        // The "none" row publishes no delta at all.
        if (delta == "none")
            return files;
        const QByteArray archive = deltaPackage(delta);
        files.insert(DeltaPath, archive);
        // Only the "signed for another base" row signs a correct archive for base 0.9 instead of
        // 1.0.
        files.insert(DeltaPath + ".minisig", signatureOf(archive, delta == "signed for another base"
                                                                      ? QStringLiteral("0.9")
                                                                      : QStringLiteral("1.0")));
        return files;
    }

    // The stand-ins of a check that offers core for the installation in root.
    EngineFixture offeringCore() const
    {
        // The arguments point the engine at the temporary root, with `-q`.
        return EngineFixture(
            appDir, {FakeUpdateServer::update("core", "app", "http://localhost" + WholePath)},
            {QStringLiteral("vesk-updater"), QStringLiteral("-root"), root, QStringLiteral("-q")});
    }

    // Check, download and install, as the windows drive them; false when the run did not end.
    // downloadTotal: the size the download window is first told.
    bool runToEnd(VeskUpdaterEngine &engine, qint64 *downloadTotal)
    {
        // The host must be set before checking so every box lands in the ScriptedHost.
        engine.setHost(&host);
        if (!engine.checkUpdates())
            return false;
        connect(&engine.getDownloadMeter(), &DownloadMeter::measured, this,
                [downloadTotal](qint64, qint64 total) {
                    // The -1 sentinel keeps only the first total the meter reports.
                    if (*downloadTotal < 0)
                        *downloadTotal = total;
                });
        // The spies exist before `beginDownload`, so a signal emitted at once is still counted.
        QSignalSpy downloaded(&engine, &VeskUpdaterEngine::downloadFinished);
        QSignalSpy failed(&engine, &VeskUpdaterEngine::error);
        engine.beginDownload();
        // Gives up after 20 s with neither signal, and treats any error signal as a run that did
        // not end.
        if (!QTest::qWaitFor([&] { return downloaded.count() + failed.count() > 0; }, 20000) ||
            !failed.isEmpty())
            return false;
        QSignalSpy finished(&engine, &VeskUpdaterEngine::installFinished);
        engine.installUpdates();
        // `count() == 1` also accepts an `installFinished` emitted synchronously inside
        // `installUpdates`, when `wait` would see nothing new.
        return finished.wait(30000) || finished.count() == 1;
    }

private slots:
    void init()
    {
        // Resets the recorded boxes and texts for each data row.
        host = ScriptedHost();
        work = std::make_unique<QTemporaryDir>();
        appDir = work->filePath(QStringLiteral("app"));
        root = work->filePath(QStringLiteral("root"));
        QVERIFY(writeInstallation(root));
        QVERIFY(TestFiles::write(appDir + QLatin1String("/update-keys/publisher.pub"),
                                 publisher.publicKeyFile()));
    }

    void cleanup()
    {
        work.reset();
        QDir(sandbox.home() + QLatin1String("/.Vesknet")).removeRecursively();
    }

    // Only the row whose delta fits is expected to install from the delta alone.
    void deltaOrWholePackage_data()
    {
        QTest::addColumn<QByteArray>("delta");
        QTest::addColumn<bool>("changedLocally");
        QTest::addColumn<bool>("deltaInstalls");
        QTest::newRow("delta fits") << QByteArray("fits") << false << true;
        QTest::newRow("no delta published") << QByteArray("none") << false << false;
        QTest::newRow("installed file changed locally") << QByteArray("fits") << true << false;
        QTest::newRow("corrupt patch") << QByteArray("corrupt patch") << false << false;
        QTest::newRow("manifest of another base")
            << QByteArray("manifest of another base") << false << false;
        QTest::newRow("signed for another base")
            << QByteArray("signed for another base") << false << false;
    }

    void deltaOrWholePackage()
    {
        QFETCH(QByteArray, delta);
        QFETCH(bool, changedLocally);
        QFETCH(bool, deltaInstalls);
        // What the whole package gives, installed over the same files.
        const QString expectedRoot = work->filePath(QStringLiteral("expected"));
        QVERIFY(writeInstallation(expectedRoot));
        QVERIFY(QFile::remove(expectedRoot + QLatin1String("/lib/libold.so")));
        QVERIFY(TestFiles::write(expectedRoot + QLatin1String("/lib/libvesk.so"), NewLibrary,
                                 RootMode));
        QVERIFY(TestFiles::write(expectedRoot + QLatin1String("/core.version"), "2.0\n", RootMode));
        // Overwrites the installed library so it no longer hashes to the patch's base hash; the
        // whole package still yields NewLibrary.
        if (changedLocally)
            QVERIFY(TestFiles::write(at("lib/libvesk.so"), "patched by hand", RootMode));

        const QMap<QByteArray, QByteArray> files = published(delta, true);
        PackageHost packages(files);
        QVERIFY(packages.start());
        // Every row except "none" requests the delta, even when it is then rejected.
        const bool fetchesDelta = delta != "none";
        // A rejected delta must log exactly this warning; QTest fails the row on an unexpected or
        // missing ignored message.
        if (fetchesDelta && !deltaInstalls)
            QTest::ignoreMessage(QtWarningMsg,
                                 QRegularExpression(QStringLiteral(
                                     "^The delta package of core cannot be used, the whole "
                                     "package is downloaded instead: .+")));
        const EngineFixture fixture = offeringCore();
        VeskUpdaterEngine engine(fixture.settings(packages.port()));
        qint64 downloadTotal = -1;
        QVERIFY(runToEnd(engine, &downloadTotal));

        // On failure, prints what the host was told, joined by `|`.
        QVERIFY2(engine.installSuccess, qPrintable(host.texts().join(QLatin1Char('|'))));
        QVERIFY(host.shown().isEmpty());
        QCOMPARE(TreeSnapshot::of(root), TreeSnapshot::of(expectedRoot));
        // At most one delta request, and the whole package is requested once exactly when the
        // delta could not be used.
        QCOMPARE(packages.requestsFor("GET", DeltaPath).size(), fetchesDelta ? 1 : 0);
        QCOMPARE(packages.requestsFor("GET", WholePath).size(), deltaInstalls ? 0 : 1);
        // The download window counts what was fetched: the delta, when one was there.
        if (fetchesDelta)
            QCOMPARE(downloadTotal, qint64(files.value(DeltaPath).size()));
        // Checks that the delta is under a quarter of the whole package, so the delta path saves
        // real download size; rows without a delta skip it.
        QVERIFY(files.value(DeltaPath).size() < files.value(WholePath).size() / 4 || !fetchesDelta);
    }

    // Without the whole package to fall back to, an unusable delta fails the run like any
    // package that cannot be had, and the installed files stay as they were.
    void unusableDeltaWithoutWholePackageFails()
    {
        // Snapshot taken before anything is published or run.
        const auto before = TreeSnapshot::of(root);
        // The whole package is withheld, leaving no fallback.
        PackageHost packages(published("corrupt patch", false));
        QVERIFY(packages.start());
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^The delta package of core .+")));
        const EngineFixture fixture = offeringCore();
        VeskUpdaterEngine engine(fixture.settings(packages.port()));
        qint64 downloadTotal = -1;
        // The run still ends; the failure shows up in the install result and the boxes.
        QVERIFY(runToEnd(engine, &downloadTotal));
        QVERIFY(!engine.installSuccess);
        // Two boxes are expected, the first critical, and the second text names the failed
        // package.
        QCOMPARE(host.shown().size(), 2);
        QCOMPARE(host.shown().at(0).kind, QStringLiteral("critical"));
        QCOMPARE(host.texts().at(1), QStringLiteral("Failed installing package core"));
        // The root must match its earlier snapshot, and no `.vesk-update` entry may be left in it.
        QCOMPARE(TreeSnapshot::of(root), before);
        QVERIFY(!QFileInfo::exists(at(".vesk-update")));
    }
};

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestDeltaRun)
#include "tst_deltarun.moc"
