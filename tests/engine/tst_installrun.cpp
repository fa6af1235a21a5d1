#include "EngineFixture.h"
#include "FakeUpdateServer.h"
#include "MessageBoxAnswerer.h"
#include "PackageBuilder.h"
#include "Sandbox.h"
#include "TestFiles.h"

#include "VeskUpdaterEngine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

bool writeScript(const QString &path, const QByteArray &body)
{
    return TestFiles::write(path, "#!/bin/sh\n" + body) &&
           QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner | QFile::ExeUser);
}

// Every install signal of an engine, in the order of emission.
class Recorder : public QObject
{
public:
    explicit Recorder(VeskUpdaterEngine &engine)
    {
        connect(&engine, &VeskUpdaterEngine::installFile, this,
                [this](const QString &name) { events << QStringLiteral("file ") + name; });
        connect(&engine, &VeskUpdaterEngine::installProgress, this,
                [this](int done) { events << QStringLiteral("progress %1").arg(done); });
        connect(&engine, &VeskUpdaterEngine::installFinished, this,
                [this] { events << QStringLiteral("finished"); });
        connect(&engine, &VeskUpdaterEngine::error, this,
                [this](const QString &text) { events << QStringLiteral("error ") + text; });
    }
    QStringList events;
};

} // namespace

// Runs in a private network namespace (the updates come from a stand-in update server).
class TestInstallRun : public QObject
{
    Q_OBJECT

private:
    Sandbox sandbox;
    std::unique_ptr<QTemporaryDir> work;
    QString appDir;
    QString root;
    QStringList arguments;

    bool prepare(VeskUpdaterEngine &engine, const QByteArrayList &names)
    {
        QList<QByteArray> requests;
        for (const QByteArray &name : names)
            requests << FakeUpdateServer::update(name, "app", "http://localhost/" + name + ".zip");
        return EngineFixture::checkUpdates(engine, appDir, requests, arguments);
    }

    // The package <archive>.zip of the component name (by default the archive's own name).
    static bool package(VeskUpdaterEngine &engine, const QByteArray &archive,
                        const QList<QList<QByteArray>> &files,
                        const QList<QPair<QByteArray, QByteArray>> &payload,
                        const QByteArray &project = "vesk", QByteArray name = {})
    {
        if (name.isEmpty())
            name = archive;
        PackageBuilder builder;
        for (const auto &entry : payload)
            builder.add(entry.first, entry.second);
        builder.add(archive + ".xml", PackageBuilder::manifest(project, name, "app", files));
        return builder.write(engine.getDownloadDir() + QLatin1Char('/') + QLatin1String(archive) +
                             QLatin1String(".zip"));
    }

    QString at(const QString &relative) const { return root + QLatin1Char('/') + relative; }

private slots:
    void init()
    {
        work = std::make_unique<QTemporaryDir>();
        appDir = work->filePath(QStringLiteral("app dir"));
        root = work->filePath(QStringLiteral("root"));
        QVERIFY(TestFiles::write(at(QStringLiteral("vesk")), "client"));
        QVERIFY(writeScript(appDir + QLatin1String("/fix.sh"),
                            "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/fix.out\"\n"));
        QVERIFY(writeScript(appDir + QLatin1String("/vesk-updater"),
                            "printf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/restart.out\"\n"));
        arguments = QStringList{QStringLiteral("vesk-updater"), QStringLiteral("-root"), root,
                                QStringLiteral("-q")};
    }

    void cleanup() { work.reset(); }

    void threePackagesInstall()
    {
        VeskUpdaterEngine engine;
        QVERIFY(prepare(engine, {"alpha", "beta", "gamma"}));
        QVERIFY(package(engine, "alpha", {{".", "b", "add"}, {".", "a", "add"}},
                        {{"b", "B"}, {"a", "A"}}));
        QVERIFY(package(engine, "beta", {{".", "c", "add"}}, {{"c", "C"}}));
        QVERIFY(package(engine, "gamma", {{"up", "B", "add"}, {"up", "a", "add"}},
                        {{"up/a", "a"}, {"up/B", "B"}}));
        Recorder recorder(engine);
        MessageBoxAnswerer boxes;
        engine.installUpdates();

        QCOMPARE(recorder.events,
                 (QStringList{QStringLiteral("file alpha"), QStringLiteral("progress 33"),
                              QStringLiteral("file beta"), QStringLiteral("progress 66"),
                              QStringLiteral("file gamma"), QStringLiteral("progress 100"),
                              QStringLiteral("finished")}));
        QVERIFY(boxes.seen().isEmpty());
        QVERIFY(engine.installSuccess);
        QCOMPARE(engine.getLog(),
                 QStringLiteral("Installing package alpha:\n - a\n - b\n\n"
                                "Installing package beta:\n - c\n\n"
                                "Installing package gamma:\n - up/B\n - up/a\n\n"));
        QCOMPARE(TestFiles::read(at(QStringLiteral("up/B"))), QByteArray("B"));
        // The fix-up script got the application directory, blank and all, as one argument.
        QCOMPARE(TestFiles::read(appDir + QLatin1String("/fix.out")), appDir.toUtf8() + '\n');
        QVERIFY(!QFileInfo::exists(engine.getDownloadDir()));
    }

    void noUpdatesIsASuccess()
    {
        VeskUpdaterEngine engine;
        QVERIFY(prepare(engine, {}));
        QVERIFY(QFileInfo::exists(engine.getDownloadDir()));
        Recorder recorder(engine);
        engine.installUpdates();
        QCOMPARE(recorder.events, QStringList{QStringLiteral("finished")});
        QVERIFY(engine.installSuccess);
        QVERIFY(engine.getLog().isEmpty());
        QCOMPARE(TestFiles::read(appDir + QLatin1String("/fix.out")), appDir.toUtf8() + '\n');
        QVERIFY(!QFileInfo::exists(engine.getDownloadDir()));
    }

    void failureIsRolledBack_data()
    {
        QTest::addColumn<QMessageBox::StandardButton>("answer");
        QTest::newRow("abort") << QMessageBox::Abort;
        QTest::newRow("retry") << QMessageBox::Retry;
    }

    void failureIsRolledBack()
    {
        QFETCH(QMessageBox::StandardButton, answer);
        QVERIFY(TestFiles::write(at(QStringLiteral("shared.txt")), "original"));
        QVERIFY(TestFiles::write(at(QStringLiteral("gone.txt")), "gone"));
        VeskUpdaterEngine engine;
        QVERIFY(prepare(engine, {"alpha", "beta", "gamma"}));
        QVERIFY(package(engine, "alpha", {{".", "shared.txt", "add"}, {".", "gone.txt", "remove"}},
                        {{"shared.txt", "from alpha"}}));
        // beta changes the same file, then fails on its identity.
        QVERIFY(package(engine, "beta", {{".", "shared.txt", "add"}, {".", "beta.txt", "add"}},
                        {{"shared.txt", "from beta"}, {"beta.txt", "x"}}, "other"));
        QVERIFY(package(engine, "gamma", {{".", "gamma.txt", "add"}}, {{"gamma.txt", "x"}}));
        Recorder recorder(engine);
        MessageBoxAnswerer boxes;
        boxes.answer(QMessageBox::Ok);
        boxes.answer(answer);
        engine.installUpdates();

        QCOMPARE(recorder.events,
                 (QStringList{QStringLiteral("file alpha"), QStringLiteral("progress 33"),
                              QStringLiteral("file beta"), QStringLiteral("file Rollback update"),
                              QStringLiteral("progress 0"), QStringLiteral("progress 33"),
                              QStringLiteral("progress 66"), QStringLiteral("progress 100"),
                              QStringLiteral("finished")}));
        QCOMPARE(boxes.texts(), (QStringList{QStringLiteral("Wrong project!"),
                                             QStringLiteral("Failed installing package beta")}));
        const MessageBoxAnswerer::Seen warning = boxes.seen().at(1);
        QCOMPARE(warning.icon, QMessageBox::Warning);
        QCOMPARE(warning.title, QStringLiteral("Update"));
        QCOMPARE(warning.buttons, QMessageBox::Abort | QMessageBox::Retry);
        QCOMPARE(warning.defaultButton, QMessageBox::Retry);

        QCOMPARE(TestFiles::read(at(QStringLiteral("shared.txt"))), QByteArray("original"));
        QCOMPARE(TestFiles::read(at(QStringLiteral("gone.txt"))), QByteArray("gone"));
        QVERIFY(!QFile::exists(at(QStringLiteral("gamma.txt"))));
        QCOMPARE(engine.getLog(), QStringLiteral("An error occured while installing updates"));
        QVERIFY(!engine.installSuccess);
        QVERIFY(!QFile::exists(appDir + QLatin1String("/fix.out")));
        QVERIFY(!QFileInfo::exists(engine.getDownloadDir()));

        const QString restarted = appDir + QLatin1String("/restart.out");
        if (answer == QMessageBox::Retry) {
            QTRY_COMPARE(TestFiles::read(restarted),
                         arguments.join(QLatin1Char('\n')).toUtf8() + '\n');
            QTest::qWait(200);
            QCOMPARE(TestFiles::read(restarted).count('\n'), arguments.size());
        } else {
            QTest::qWait(200);
            QVERIFY(!QFile::exists(restarted));
        }
    }

    // Two updates of one component in one run each keep their own backups, so the rollback
    // after the second fails still finds the first one's.
    void twoUpdatesOfOneComponentRollBack()
    {
        QVERIFY(TestFiles::write(at(QStringLiteral("lib/libvesk.so")), "original"));
        QVERIFY(TestFiles::write(at(QStringLiteral("old.txt")), "old"));
        VeskUpdaterEngine engine;
        QVERIFY(EngineFixture::checkUpdates(
            engine, appDir,
            {FakeUpdateServer::update("core", "app", "http://localhost/core-a.zip"),
             FakeUpdateServer::update("core", "app", "http://localhost/core-b.zip")},
            arguments));
        QVERIFY(package(engine, "core-a",
                        {{"lib", "libvesk.so", "add"}, {".", "old.txt", "remove"}},
                        {{"lib/libvesk.so", "from a"}}, "vesk", "core"));
        QVERIFY(package(engine, "core-b", {{"lib", "libvesk.so", "add"}, {".", "missing", "add"}},
                        {{"lib/libvesk.so", "from b"}}, "vesk", "core"));
        MessageBoxAnswerer boxes;
        boxes.answer(QMessageBox::Ok);
        boxes.answer(QMessageBox::Abort);
        engine.installUpdates();
        QCOMPARE(boxes.texts().size(), 2);
        QVERIFY(!engine.installSuccess);
        QCOMPARE(TestFiles::read(at(QStringLiteral("lib/libvesk.so"))), QByteArray("original"));
        QCOMPARE(TestFiles::read(at(QStringLiteral("old.txt"))), QByteArray("old"));
    }

    // A script that waits for input gets none; one that never ends is stopped, and the log
    // says so; neither holds the run.
    void fixScriptCannotHoldTheRun_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<bool>("stopped");
        QTest::newRow("reads its input") << QByteArray("cat > \"$1/read.out\"\n") << false;
        QTest::newRow("never ends") << QByteArray("sleep 600\n") << true;
        QTest::newRow("never ends, ignoring TERM")
            << QByteArray("trap '' TERM\nsleep 600 &\nwait\nwait\n") << true;
    }

    void fixScriptCannotHoldTheRun()
    {
        QFETCH(QByteArray, script);
        QFETCH(bool, stopped);
        QVERIFY(writeScript(appDir + QLatin1String("/fix.sh"),
                            "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                            "printf '%s\\n' \"$fds\" > \"$1/fds.out\"\n" +
                                script));
        VeskUpdaterEngine engine;
        QVERIFY(prepare(engine, {}));
        engine.setFixScriptLimit(1000);
        QSignalSpy finished(&engine, &VeskUpdaterEngine::installFinished);
        engine.installUpdates();
        QCOMPARE(finished.count(), 1);
        QVERIFY(engine.installSuccess);
        QCOMPARE(TestFiles::read(appDir + QLatin1String("/fds.out")),
                 QByteArray("/dev/null\n/dev/null\n/dev/null\n"));
        QCOMPARE(engine.getLog().contains(QStringLiteral("fix.sh did not finish within 1 s")),
                 stopped);
    }

    void errorTextStandsOnItsOwnLine()
    {
        VeskUpdaterEngine engine;
        QVERIFY(prepare(engine, {"alpha"}));
        PackageBuilder builder;
        QVERIFY(builder.add("a", "file")
                    .add("a/b", "x")
                    .write(engine.getDownloadDir() + QLatin1String("/alpha.zip")));
        MessageBoxAnswerer boxes;
        boxes.answer(QMessageBox::Ok);
        boxes.answer(QMessageBox::Abort);
        engine.installUpdates();
        QCOMPARE(boxes.texts().size(), 2);
        const QStringList lines = boxes.texts().at(1).split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines.first(), QStringLiteral("Failed installing package alpha"));
        QVERIFY(!lines.last().isEmpty());
    }

    void failedUnwindIsReportedAndTheRestGoesOn()
    {
        QVERIFY(TestFiles::write(at(QStringLiteral("d")), "file d"));
        QVERIFY(TestFiles::write(at(QStringLiteral("keep.txt")), "keep"));
        VeskUpdaterEngine engine;
        QVERIFY(prepare(engine, {"alpha", "beta", "gamma"}));
        QVERIFY(package(engine, "alpha", {{".", "keep.txt", "add"}}, {{"keep.txt", "new"}}));
        QVERIFY(package(engine, "beta", {{".", "d", "remove"}}, {}));
        // gamma puts a directory where beta's deleted file stood, then fails.
        QVERIFY(
            package(engine, "gamma", {{"d", "x", "add"}, {".", "missing", "add"}}, {{"d/x", "x"}}));
        Recorder recorder(engine);
        MessageBoxAnswerer boxes;
        boxes.answer(QMessageBox::Ok);
        boxes.answer(QMessageBox::Abort);
        engine.installUpdates();
        QCOMPARE(boxes.texts().size(), 3);
        QVERIFY(boxes.texts().at(2).startsWith(
            QStringLiteral("An error occured while rolling back update progress.")));
        QCOMPARE(boxes.seen().at(2).icon, QMessageBox::Critical);
        // The backups are the only copies left: they stay, and the box says where.
        const QString kept = boxes.texts().at(2).section(QStringLiteral(" kept in "), 1);
        QVERIFY2(kept.startsWith(QDir::cleanPath(engine.getDownloadDir())), qPrintable(kept));
        QCOMPARE(TestFiles::read(kept + QLatin1String("/./d")), QByteArray("file d"));
        QCOMPARE(TestFiles::read(at(QStringLiteral("keep.txt"))), QByteArray("keep"));
        QCOMPARE(recorder.events.last(), QStringLiteral("finished"));
        QCOMPARE(recorder.events.count(QStringLiteral("finished")), 1);
    }
};

QTEST_MAIN(TestInstallRun)
#include "tst_installrun.moc"
