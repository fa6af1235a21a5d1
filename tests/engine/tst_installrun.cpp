/*
 * Runs whole installations through the engine and checks what each one leaves behind. init builds
 * a fresh temporary tree for every test. It holds an application directory, whose name contains a
 * blank, with a fix.sh that records its arguments, and an installation root with the client file.
 * It also sets the updater command line that points at that root. Each test calls prepare to feed
 * fake update answers through the check, writes the zip packages into the engine's download
 * directory with package, then runs installToEnd. It then inspects the recorded signals, the boxes
 * and process requests kept by ScriptedHost, the log, the root tree, and whether staging and
 * journal were removed. ScriptedHost's scripted answers, Retry or Abort and callbacks run while it
 * asks, drive the failure paths.
 */
#include "EngineFixture.h"
#include "EngineRecorder.h"
#include "FakeUpdateServer.h"
#include "PackageBuilder.h"
#include "Sandbox.h"
#include "ScriptedHost.h"
#include "TestFiles.h"
#include "TreeSnapshot.h"

#include "Installation.h"
#include "Transaction.h"
#include "VeskUpdaterEngine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

// Prepends a shebang and adds owner execute bits. It returns false if either the write or the
// chmod fails.
bool writeScript(const QString &path, const QByteArray &body)
{
    return TestFiles::write(path, "#!/bin/sh\n" + body) &&
           QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner | QFile::ExeUser);
}

// True when no value is below the one before it. Equal neighbours are allowed, and an empty or
// one-element list counts as rising.
bool rises(const QList<int> &values)
{
    for (int i = 1; i < values.size(); ++i) {
        if (values.at(i) < values.at(i - 1))
            return false;
    }
    return true;
}

} // namespace

class TestInstallRun : public QObject
{
    Q_OBJECT

private:
    Sandbox sandbox;
    // Recreated in init and dropped in cleanup, so every test gets new directories; QTemporaryDir
    // cannot be reassigned, hence the pointer.
    std::unique_ptr<QTemporaryDir> work;
    QString appDir;
    QString root;
    // The updater's command line given to the check. The retry case expects a restart with these
    // same arguments.
    QStringList arguments;
    // Replaced in init so that scripted answers, boxes and counts never carry over from one test
    // to the next.
    ScriptedHost host;

    // Builds one fake update answer per name, each pointing at <name>.zip, and runs the check with
    // them. An empty list yields a check that finds no updates.
    bool prepare(VeskUpdaterEngine &engine, const QByteArrayList &names)
    {
        QList<QByteArray> requests;
        for (const QByteArray &name : names)
            requests << FakeUpdateServer::update(name, "app", "http://localhost/" + name + ".zip");
        engine.setHost(&host);
        return EngineFixture::checkUpdates(engine, appDir, requests, arguments);
    }

    // The package <archive>.zip of the component name (by default the archive's own name). Like
    // a real one it carries the file that tells the client its new version, 2.0.
    static bool package(VeskUpdaterEngine &engine, const QByteArray &archive,
                        QList<QList<QByteArray>> files,
                        const QList<QPair<QByteArray, QByteArray>> &payload,
                        const QByteArray &project = "vesk", QByteArray name = {})
    {
        // For example, package(engine, "core-a", ..., "vesk", "core") writes core-a.zip, which
        // holds core-a.xml and core.version and describes component core.
        if (name.isEmpty())
            name = archive;
        PackageBuilder builder;
        for (const auto &entry : payload)
            builder.add(entry.first, entry.second);
        builder.add(name + ".version", "2.0\n");
        // The version file is added to the manifest as well as to the zip; files is taken by
        // value, so the caller's list stays unchanged.
        files.append({".", name + ".version", "add"});
        builder.add(archive + ".xml", PackageBuilder::manifest(project, name, "app", files));
        return builder.write(
            EngineFixture::archiveOf(engine, QLatin1String(archive) + QLatin1String(".zip")));
    }

    // Runs the installation to its end, as the install window does.
    static bool installToEnd(VeskUpdaterEngine &engine)
    {
        QSignalSpy finished(&engine, &VeskUpdaterEngine::installFinished);
        engine.installUpdates();
        // wait() only counts emissions that happen after it starts. The count check also accepts a
        // finish emitted before that, but only a single one.
        return finished.wait(30000) || finished.count() == 1;
    }

    // A path inside the installation root.
    QString at(const QString &relative) const { return root + QLatin1Char('/') + relative; }

private slots:
    void init()
    {
        host = ScriptedHost();
        work = std::make_unique<QTemporaryDir>();
        // The blank in the name checks that fix.sh receives the directory as one argument.
        appDir = work->filePath(QStringLiteral("app dir"));
        root = work->filePath(QStringLiteral("root"));
        QVERIFY(TestFiles::write(at(QStringLiteral("vesk")), "client"));
        // The default fix.sh writes each of its arguments on its own line into fix.out next to
        // itself.
        QVERIFY(writeScript(appDir + QLatin1String("/fix.sh"),
                            "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/fix.out\"\n"));
        arguments = QStringList{QStringLiteral("vesk-updater"), QStringLiteral("-root"), root,
                                QStringLiteral("-q")};
    }

    void cleanup()
    {
        work.reset();
        // Removes the home staging area; a journal kept by a failed rollback would otherwise stay
        // behind for the next test.
        QDir(sandbox.home() + QLatin1String("/.Vesknet")).removeRecursively();
    }

    void threePackagesInstall()
    {
        VeskUpdaterEngine engine;
        QVERIFY(prepare(engine, {"alpha", "beta", "gamma"}));
        // alpha lists b before a, yet the log below lists a, alpha.version, b: the log is sorted,
        // not in manifest order.
        QVERIFY(package(engine, "alpha", {{".", "b", "add"}, {".", "a", "add"}},
                        {{"b", "B"}, {"a", "A"}}));
        QVERIFY(package(engine, "beta", {{".", "c", "add"}}, {{"c", "C"}}));
        QVERIFY(package(engine, "gamma", {{"up", "B", "add"}, {"up", "a", "add"}},
                        {{"up/a", "a"}, {"up/B", "B"}}));
        EngineRecorder recorder(engine);
        // Declaring the warning also makes the test fail if it is never issued.
        QTest::ignoreMessage(QtWarningMsg,
                             "Packages were not verified: no update key is installed.");
        QVERIFY(installToEnd(engine));

        // Each package is named while it is staged and again while it is applied; the bar
        // rises to the same value as ever at the end of each package. Then the client proves
        // that it starts.
        QCOMPARE(recorder.events.filter(QStringLiteral("file ")),
                 (QStringList{QStringLiteral("file alpha"), QStringLiteral("file beta"),
                              QStringLiteral("file gamma"), QStringLiteral("file alpha"),
                              QStringLiteral("file beta"), QStringLiteral("file gamma"),
                              QStringLiteral("file Checking that the updated messenger starts")}));
        const QList<int> progress = recorder.progress();
        QVERIFY(rises(progress));
        // With three packages the bar ends each package at 33, 66 and 100, which matches 1*100/3,
        // 2*100/3 and 3*100/3 in integer arithmetic.
        for (int value : {33, 66, 100})
            QVERIFY(progress.contains(value));
        // The first 33 must come directly before the later "file beta", the one announced when
        // beta is applied.
        QCOMPARE(recorder.events.indexOf(QStringLiteral("progress 33")) + 1,
                 recorder.events.lastIndexOf(QStringLiteral("file beta")));
        QCOMPARE(recorder.events.last(), QStringLiteral("finished"));
        QCOMPARE(recorder.events.count(QStringLiteral("finished")), 1);
        QVERIFY(host.shown().isEmpty());
        QVERIFY(engine.installSuccess);
        QCOMPARE(engine.getLog(),
                 QStringLiteral("Installing package alpha:\n - a\n - alpha.version\n - b\n\n"
                                "Installing package beta:\n - beta.version\n - c\n\n"
                                "Installing package gamma:\n - gamma.version\n - up/B\n"
                                " - up/a\n\n"));
        QCOMPARE(TestFiles::read(at(QStringLiteral("up/B"))), QByteArray("B"));
        // The fix-up script got the application directory, blank and all, as one argument.
        QCOMPARE(TestFiles::read(appDir + QLatin1String("/fix.out")), appDir.toUtf8() + '\n');
        QVERIFY(!QFileInfo::exists(engine.getDownloadDir()));
        // After a commit, both the download directory and the root's .vesk-update staging are
        // gone.
        QVERIFY(!QFileInfo::exists(at(QStringLiteral(".vesk-update"))));
    }

    void noUpdatesIsASuccess()
    {
        VeskUpdaterEngine engine;
        QVERIFY(prepare(engine, {}));
        // The download directory exists after the check and is removed only by the run.
        QVERIFY(QFileInfo::exists(engine.getDownloadDir()));
        EngineRecorder recorder(engine);
        QVERIFY(installToEnd(engine));
        // With nothing to install, the run emits only finished, not even the start check's file
        // event, and fix.sh still runs.
        QCOMPARE(recorder.events, QStringList{QStringLiteral("finished")});
        QVERIFY(engine.installSuccess);
        QVERIFY(engine.getLog().isEmpty());
        QCOMPARE(TestFiles::read(appDir + QLatin1String("/fix.out")), appDir.toUtf8() + '\n');
        QVERIFY(!QFileInfo::exists(engine.getDownloadDir()));
    }

    void failureIsRolledBack_data()
    {
        // The answer given to the Abort or Retry question.
        QTest::addColumn<bool>("retry");
        QTest::newRow("abort") << false;
        QTest::newRow("retry") << true;
    }

    // The second of three packages fails after the first was applied: the run asks, rolls back
    // everything, the file that the first added included, and ends as a failure.
    void failureIsRolledBack()
    {
        QFETCH(bool, retry);
        QVERIFY(TestFiles::write(at(QStringLiteral("shared.txt")), "original"));
        QVERIFY(TestFiles::write(at(QStringLiteral("gone.txt")), "gone"));
        // Taken before the engine exists, so rollback must restore shared.txt's text, bring back
        // gone.txt that alpha removes, and drop alpha's new/dir.
        const auto before = TreeSnapshot::of(root);
        VeskUpdaterEngine engine;
        QVERIFY(prepare(engine, {"alpha", "beta", "gamma"}));
        QVERIFY(package(engine, "alpha",
                        {{".", "shared.txt", "add"},
                         {".", "gone.txt", "remove"},
                         {"new/dir", "added.txt", "add"}},
                        {{"shared.txt", "from alpha"}, {"new/dir/added.txt", "added"}}));
        // beta changes the same file, then fails on its identity.
        QVERIFY(package(engine, "beta", {{".", "shared.txt", "add"}, {".", "beta.txt", "add"}},
                        {{"shared.txt", "from beta"}, {"beta.txt", "x"}}, "other"));
        QVERIFY(package(engine, "gamma", {{".", "gamma.txt", "add"}}, {{"gamma.txt", "x"}}));
        EngineRecorder recorder(engine);
        host.answerRetry(retry);
        QVERIFY(installToEnd(engine));

        const qsizetype rollback = recorder.events.indexOf(QStringLiteral("file Rollback update"));
        // Rollback must come after earlier events, never first.
        QVERIFY(rollback > 0);
        // Rollback resets the bar to 0 and walks it through the same three steps before the single
        // finished.
        QCOMPARE(recorder.events.mid(rollback),
                 (QStringList{QStringLiteral("file Rollback update"), QStringLiteral("progress 0"),
                              QStringLiteral("progress 33"), QStringLiteral("progress 66"),
                              QStringLiteral("progress 100"), QStringLiteral("finished")}));
        // Two boxes in order: a critical one naming the cause, then the Abort or Retry question.
        QCOMPARE(host.texts(), (QStringList{QStringLiteral("Wrong project!"),
                                            QStringLiteral("Failed installing package beta")}));
        QCOMPARE(host.shown().at(0).kind, QStringLiteral("critical"));
        QCOMPARE(host.shown().at(0).title, QStringLiteral("Update"));
        QCOMPARE(host.shown().at(1).kind, QStringLiteral("question"));
        QCOMPARE(host.shown().at(1).title, QStringLiteral("Update"));

        // An empty difference means the tree matches its snapshot exactly.
        QCOMPARE(TreeSnapshot::difference(before, TreeSnapshot::of(root)), QString());
        QCOMPARE(engine.getLog(), QStringLiteral("An error occured while installing updates"));
        QVERIFY(!engine.installSuccess);
        // fix.sh wrote nothing during this run.
        QVERIFY(!QFile::exists(appDir + QLatin1String("/fix.out")));
        QVERIFY(!QFileInfo::exists(engine.getDownloadDir()));
        if (retry) {
            // Retry restarts the updater from the application directory with the original
            // arguments, then asks the process to quit once. Abort does neither.
            QCOMPARE(host.restarts(),
                     QList<QStringList>{QStringList{appDir + QLatin1String("/vesk-updater")} +
                                        arguments});
            QCOMPARE(host.quits(), 1);
        } else {
            QVERIFY(host.restarts().isEmpty());
            QCOMPARE(host.quits(), 0);
        }
    }

    // Two updates of one component in one run each keep their own staging, so the rollback
    // after the second fails still puts back what the first replaced.
    void twoUpdatesOfOneComponentRollBack()
    {
        QVERIFY(TestFiles::write(at(QStringLiteral("lib/libvesk.so")), "original"));
        QVERIFY(TestFiles::write(at(QStringLiteral("old.txt")), "old"));
        VeskUpdaterEngine engine;
        engine.setHost(&host);
        // Both answers name component core but point at different archives, so each package is
        // staged on its own.
        QVERIFY(EngineFixture::checkUpdates(
            engine, appDir,
            {FakeUpdateServer::update("core", "app", "http://localhost/core-a.zip"),
             FakeUpdateServer::update("core", "app", "http://localhost/core-b.zip")},
            arguments));
        QVERIFY(package(engine, "core-a",
                        {{"lib", "libvesk.so", "add"}, {".", "old.txt", "remove"}},
                        {{"lib/libvesk.so", "from a"}}, "vesk", "core"));
        // core-b lists a file its zip lacks, so it fails after core-a has replaced libvesk.so and
        // removed old.txt.
        QVERIFY(package(engine, "core-b", {{"lib", "libvesk.so", "add"}, {".", "missing", "add"}},
                        {{"lib/libvesk.so", "from b"}}, "vesk", "core"));
        QVERIFY(installToEnd(engine));
        QCOMPARE(host.texts().size(), 2);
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
        // $1 is the application directory. cat ends at once because standard input is /dev/null,
        // as fds.out shows, so this case is not stopped.
        QTest::newRow("reads its input") << QByteArray("cat > \"$1/read.out\"\n") << false;
        QTest::newRow("never ends") << QByteArray("sleep 600\n") << true;
        // The shell ignores TERM; the run must still finish within the limit and report the stop.
        QTest::newRow("never ends, ignoring TERM")
            << QByteArray("trap '' TERM\nsleep 600 &\nwait\nwait\n") << true;
    }

    void fixScriptCannotHoldTheRun()
    {
        QFETCH(QByteArray, script);
        QFETCH(bool, stopped);
        // This prefix records where descriptors 0, 1 and 2 point before the case's own script
        // runs.
        QVERIFY(writeScript(appDir + QLatin1String("/fix.sh"),
                            "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                            "printf '%s\\n' \"$fds\" > \"$1/fds.out\"\n" +
                                script));
        VeskUpdaterEngine engine;
        QVERIFY(prepare(engine, {}));
        // 1000 ms, shown as "1 s" in the warning.
        engine.setFixScriptLimit(1000);
        if (stopped)
            QTest::ignoreMessage(QtWarningMsg, "fix.sh did not finish within 1 s and was stopped.");
        QVERIFY(installToEnd(engine));
        QVERIFY(engine.installSuccess);
        QCOMPARE(TestFiles::read(appDir + QLatin1String("/fds.out")),
                 QByteArray("/dev/null\n/dev/null\n/dev/null\n"));
        // The note goes to standard error; the log the summary shows is the installation's.
        QCOMPARE(engine.getLog(), QString());
    }

    // The run is committed only once the client, started as for the check, ends normally and
    // reports every installed component at its new version; otherwise the run fails like a
    // failing package: its box, Abort or Retry, the rollback, and fix.sh again for the files
    // put back.
    void trialDecidesTheCommit_data()
    {
        // When empty, no script is written to appDir/vesk, and the test relies on the default
        // client to report what is installed.
        QTest::addColumn<QByteArray>("client");  // empty: the client that reports what is there
        QTest::addColumn<QByteArray>("version"); // what the package's version file says
        QTest::addColumn<QString>("refusal");    // empty: committed
        QTest::newRow("reports the new version") << QByteArray() << QByteArray("2.0") << QString();
        // A version newer than the one expected still commits.
        QTest::newRow("reports a newer one") << QByteArray() << QByteArray("2.0.1") << QString();
        QTest::newRow("a library is missing")
            << QByteArray("echo 'vesk: error while loading shared libraries' >&2\nexit 127\n")
            << QByteArray("2.0")
            << QStringLiteral("The updated messenger did not start: it ended with status 127.");
        // The shell sends itself SIGSEGV, so the refusal names signal 11.
        QTest::newRow("killed by a signal")
            << QByteArray("kill -SEGV $$\n") << QByteArray("2.0")
            << QStringLiteral("The updated messenger did not start: it was ended by signal 11.");
        QTest::newRow("still the old version")
            << QByteArray() << QByteArray("1.0")
            << QStringLiteral("The updated messenger still reports version 1.0 of alpha after "
                              "2.0 was installed, so the update would be offered again.");
        QTest::newRow("the component is not reported")
            << QByteArray("echo '<s><update></update></s>'\n") << QByteArray("2.0")
            << QStringLiteral("The updated messenger does not report alpha after version 2.0 of "
                              "it was installed, so the update would be offered again.");
        QTest::newRow("no query document")
            << QByteArray("echo 'Vesk messenger'\n") << QByteArray("2.0")
            << QStringLiteral("The updated messenger started but did not report its components.");
        // The component element is never closed, so the output is not a complete document.
        QTest::newRow("half a query document")
            << QByteArray("echo \"<s><update><component project='vesk' name='alpha' "
                          "type='app' version='2.0'></s>\"\n")
            << QByteArray("2.0")
            << QStringLiteral("The updated messenger started but did not report its components.");
        // Stopped at the trial limit set below, 1000 ms, shown as "1 s".
        QTest::newRow("hangs")
            << QByteArray("sleep 600\n") << QByteArray("2.0")
            << QStringLiteral("The updated messenger did not finish its start within 1 s and was "
                              "stopped.");
    }

    void trialDecidesTheCommit()
    {
        QFETCH(QByteArray, client);
        QFETCH(QByteArray, version);
        QFETCH(QString, refusal);
        QVERIFY(TestFiles::write(at(QStringLiteral("f.txt")), "old"));
        // Appends one line per run, so the number of lines in fix.runs counts the runs.
        QVERIFY(writeScript(appDir + QLatin1String("/fix.sh"),
                            "echo ran >> \"$(dirname \"$0\")/fix.runs\"\n"));
        const auto before = TreeSnapshot::of(root);
        VeskUpdaterEngine engine;
        QVERIFY(prepare(engine, {"alpha"}));
        engine.setTrialLimit(1000);
        PackageBuilder builder;
        // Built by hand rather than with package(), which always writes 2.0, so that each row can
        // set the version file's contents.
        builder.add("f.txt", "new").add("alpha.version", version + '\n');
        builder.add("alpha.xml", PackageBuilder::manifest(
                                     "vesk", "alpha", "app",
                                     {{".", "f.txt", "add"}, {".", "alpha.version", "add"}}));
        QVERIFY(builder.write(EngineFixture::archiveOf(engine, QStringLiteral("alpha.zip"))));
        if (!client.isEmpty())
            QVERIFY(writeScript(appDir + QLatin1String("/vesk"), client));
        EngineRecorder recorder(engine);
        QVERIFY(installToEnd(engine));
        const QString journal =
            Installation::homeStaging(sandbox.home()) + QLatin1String("/journal");
        // Journal and application staging are removed whether the trial commits or rolls back.
        QVERIFY(!QFileInfo::exists(journal));
        QVERIFY(!QFileInfo::exists(Installation::applicationStaging(root)));
        QVERIFY(recorder.events.contains(
            QStringLiteral("file Checking that the updated messenger starts")));
        if (refusal.isEmpty()) {
            QVERIFY2(engine.installSuccess, qPrintable(host.texts().join(QLatin1Char('\n'))));
            QCOMPARE(TestFiles::read(at(QStringLiteral("f.txt"))), QByteArray("new"));
            QCOMPARE(TestFiles::read(appDir + QLatin1String("/fix.runs")), QByteArray("ran\n"));
            QVERIFY(host.shown().isEmpty());
            return;
        }
        QVERIFY(!engine.installSuccess);
        QCOMPARE(host.texts(),
                 (QStringList{refusal, QStringLiteral("Failed installing package alpha")}));
        QCOMPARE(host.shown().at(0).kind, QStringLiteral("critical"));
        QCOMPARE(host.shown().at(1).kind, QStringLiteral("question"));
        QCOMPARE(engine.getLog(), QStringLiteral("An error occured while installing updates"));
        QCOMPARE(TreeSnapshot::difference(before, TreeSnapshot::of(root)), QString());
        // fix.sh adapted the new files; it runs again for the ones put back.
        QCOMPARE(TestFiles::read(appDir + QLatin1String("/fix.runs")), QByteArray("ran\nran\n"));
        QCOMPARE(recorder.events.count(QStringLiteral("finished")), 1);
        QVERIFY(recorder.events.contains(QStringLiteral("file Rollback update")));
    }

    // A rollback that cannot put everything back says where the backups are, keeps them and the
    // journal for the next start, and ends the process.
    void failedRollbackKeepsTheBackups()
    {
        QVERIFY(TestFiles::write(at(QStringLiteral("f.txt")), "original"));
        QVERIFY(TestFiles::write(at(QStringLiteral("g.txt")), "original g"));
        VeskUpdaterEngine engine;
        QVERIFY(prepare(engine, {"alpha", "beta"}));
        QVERIFY(package(engine, "alpha", {{".", "f.txt", "add"}, {"x", "y", "add"}},
                        {{"f.txt", "from alpha"}, {"x/y", "y"}}));
        // beta replaces g.txt, then with a file what alpha has just made a directory: it fails
        // when applied.
        QVERIFY(package(engine, "beta", {{".", "g.txt", "add"}, {".", "x", "add"}},
                        {{"g.txt", "from beta"}, {"x", "x"}}));
        const QString backups = at(QStringLiteral(".vesk-update/backup"));
        // Runs while a box is shown and deletes the backup files, so restoring them later must
        // fail.
        host.whileAsking([&] {
            const QStringList kept = QDir(backups).entryList(QDir::Files);
            for (const QString &name : kept)
                QFile::remove(backups + QLatin1Char('/') + name);
        });
        QVERIFY(installToEnd(engine));
        // Box 0 reports the backup failure. Boxes 2 and 3 report the failed rollback for each
        // package, and all of them come before the quit.
        QCOMPARE(host.texts().size(), 4);
        QVERIFY2(host.texts().at(0).startsWith(QStringLiteral("Cannot back up file ")),
                 qPrintable(host.texts().at(0)));
        // Each package not put back gets its box, every one of them shown before the process
        // is told to end.
        for (int box : {2, 3}) {
            QVERIFY(host.texts().at(box).startsWith(
                QStringLiteral("An error occured while rolling back update progress.")));
            QVERIFY(host.texts().at(box).endsWith(
                QStringLiteral("The backups of the replaced files are kept in ") + backups));
            QCOMPARE(host.shown().at(box).kind, QStringLiteral("critical"));
        }
        for (const ScriptedHost::Shown &shown : host.shown())
            QCOMPARE(shown.quitsBefore, 0);
        QCOMPARE(host.quits(), 1);
        // The journal stays in home staging for the next start, and the files keep their new
        // contents.
        QVERIFY(
            QFileInfo::exists(sandbox.home() + QLatin1String("/.Vesknet/.vesk-update/journal")));
        QCOMPARE(TestFiles::read(at(QStringLiteral("f.txt"))), QByteArray("from alpha"));
        QCOMPARE(TestFiles::read(at(QStringLiteral("g.txt"))), QByteArray("from beta"));
    }

    void errorTextStandsOnItsOwnLine()
    {
        VeskUpdaterEngine engine;
        QVERIFY(prepare(engine, {"alpha"}));
        PackageBuilder builder;
        // "a" is a file, but "a/b" needs "a" to be a directory, so applying the zip fails.
        QVERIFY(builder.add("a", "file")
                    .add("a/b", "x")
                    .write(EngineFixture::archiveOf(engine, QStringLiteral("alpha.zip"))));
        QVERIFY(installToEnd(engine));
        QCOMPARE(host.texts().size(), 2);
        const QStringList lines = host.texts().at(1).split(QLatin1Char('\n'));
        // The failure box has exactly two lines: the headline, then a cause that is not empty.
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines.first(), QStringLiteral("Failed installing package alpha"));
        QVERIFY(!lines.last().isEmpty());
    }

    // A package without an installation root fails the run, which then ends the process: only
    // once the run has asked Abort or Retry, rolled back and ended like any failed run.
    void refusedPackageEndsTheRun()
    {
        // No -root argument, so the installation root is missing and the run is refused with
        // "Cannot run update!".
        arguments = QStringList{QStringLiteral("vesk-updater")};
        VeskUpdaterEngine engine;
        QVERIFY(prepare(engine, {"alpha"}));
        QVERIFY(package(engine, "alpha", {{".", "a", "add"}}, {{"a", "A"}}));
        int quitsWhenAsked = -1;
        // Records the quit count at the moment of the question; 0 proves the quit comes only after
        // it.
        host.whileAsking([&] { quitsWhenAsked = host.quits(); });
        EngineRecorder recorder(engine);
        QVERIFY(installToEnd(engine));
        QCOMPARE(host.texts(), (QStringList{QStringLiteral("Cannot run update!"),
                                            QStringLiteral("Failed installing package alpha")}));
        QCOMPARE(quitsWhenAsked, 0);
        QCOMPARE(host.quits(), 1);
        QCOMPARE(recorder.events.count(QStringLiteral("finished")), 1);
        QVERIFY(!engine.installSuccess);
        QCOMPARE(engine.getLog(), QStringLiteral("An error occured while installing updates"));
        QVERIFY(!QFileInfo::exists(engine.getDownloadDir()));
    }

    // A run that cannot begin (a journal that appeared after the check) fails like any other,
    // with its box, before anything is staged or changed.
    void failureBeforeStagingIsReported()
    {
        const QString journal = Transaction::journalPath(Installation::homeStaging(sandbox.home()));
        const auto before = TreeSnapshot::of(root);
        VeskUpdaterEngine engine;
        QVERIFY(prepare(engine, {"alpha"}));
        // Written after the check so the check cannot see it, and before the run, which must fail
        // before staging anything.
        QVERIFY(TestFiles::write(journal, "vesk-update-journal 1\n"));
        QVERIFY(package(engine, "alpha", {{".", "a", "add"}}, {{"a", "A"}}));
        QVERIFY(installToEnd(engine));
        QCOMPARE(host.texts(), (QStringList{QStringLiteral("Cannot run update!"),
                                            QStringLiteral("Failed installing package alpha")}));
        // Unlike a refused package, this failure never asks the process to quit, and the foreign
        // journal stays in place.
        QCOMPARE(host.quits(), 0);
        QVERIFY(!engine.installSuccess);
        QCOMPARE(TreeSnapshot::difference(before, TreeSnapshot::of(root)), QString());
        QVERIFY(QFileInfo::exists(journal));
    }

    // The installation runs beside the event loop: timers keep firing while a large package is
    // staged and applied.
    void eventLoopRunsWhileInstalling()
    {
        VeskUpdaterEngine engine;
        QVERIFY(prepare(engine, {"big"}));
        QList<QPair<QByteArray, QByteArray>> payload;
        QList<QList<QByteArray>> files;
        // 64 files of 1 MiB each, filled with letters that cycle through a to z.
        for (int i = 0; i < 64; ++i) {
            const QByteArray name = "f" + QByteArray::number(i);
            payload.append({name, QByteArray(1024 * 1024, char('a' + i % 26))});
            files.append({".", name, "add"});
        }
        QVERIFY(package(engine, "big", files, payload));
        int ticks = 0;
        QTimer timer;
        connect(&timer, &QTimer::timeout, this, [&ticks] { ++ticks; });
        // A 1 ms timer; its ticks count how often the event loop ran during the installation.
        timer.start(1);
        QSignalSpy finished(&engine, &VeskUpdaterEngine::installFinished);
        engine.installUpdates();
        // No finish yet: installUpdates returns before the run ends.
        QCOMPARE(finished.count(), 0);
        QVERIFY(finished.wait(30000));
        QVERIFY(engine.installSuccess);
        QVERIFY2(ticks > 1, qPrintable(QString::number(ticks)));
    }
};

QTEST_MAIN(TestInstallRun)
#include "tst_installrun.moc"
