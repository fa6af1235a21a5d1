#include "DeltaBuilder.h"
#include "PackageBuilder.h"
#include "Sandbox.h"
#include "TestFiles.h"
#include "TreeSnapshot.h"

#include "Installation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

constexpr QFile::Permissions Executable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                          QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                          QFile::ExeOther;

struct Outcome
{
    int exitCode = -1;
    QByteArray output;

    // The number of changes a whole run made, the first line the helper prints.
    int changes() const { return output.split('\n').value(0).toInt(); }
    // Whether a recovery told the user that it put a run back.
    bool toldRestored() const { return output.split('\n').value(1) == "restored"; }
};

Outcome helper(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral(VESK_CRASH_HELPER), arguments);
    process.waitForFinished(60000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput().trimmed()};
}

bool copyTree(const QString &from, const QString &to)
{
    QDir(to).removeRecursively();
    return QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), from, to}) == 0;
}

} // namespace

// An installation of an application package and a plug-in package (files replaced, added in new
// directories, removed; links replaced and removed) ended abruptly after each of its changes in
// turn, and then recovered as the next start does: the installation is exactly as it was, or,
// once the run had marked itself done, exactly as installed; no staging is left.
class TestCrash : public QObject
{
    Q_OBJECT

private:
    Sandbox sandbox;
    QTemporaryDir work;
    QString original;  // the installation before the run: home and root
    QString trial;     // the copy that one trial runs on
    QString downloads; // the packages
    QMap<QString, QByteArray> before;
    QMap<QString, QByteArray> installed;
    int changes = 0;
    int deltaChanges = 0;

    QString home() const { return trial + QLatin1String("/home"); }
    QString root() const { return trial + QLatin1String("/root"); }
    QString journal() const { return home() + QLatin1String("/.Vesknet/.vesk-update/journal"); }

    // Everything the run may touch or leave, the staging directories included.
    QMap<QString, QByteArray> state() const { return TreeSnapshot::of(trial); }

    bool reset() { return copyTree(original, trial); }

    Outcome install(int crashAfter, bool delta = false)
    {
        QStringList arguments{QStringLiteral("install"), home(), root(), downloads,
                              QString::number(crashAfter)};
        if (delta)
            arguments << QStringLiteral("delta");
        return helper(arguments);
    }

    Outcome recover(int crashAfter)
    {
        return helper({QStringLiteral("recover"), home(), root(), QString::number(crashAfter)});
    }

    // After a crash at change k of all, the tree the recovery must give back.
    const QMap<QString, QByteArray> &expectedAfter(int k, int all) const
    {
        return k < all ? before : installed;
    }

private slots:
    void initTestCase()
    {
        original = work.filePath(QStringLiteral("original"));
        trial = work.filePath(QStringLiteral("trial"));
        downloads = work.filePath(QStringLiteral("downloads"));
        const QString app = original + QLatin1String("/root/");
        const QString plugins = original + QLatin1String("/home/.Vesknet/plugins/");
        // The client reports what the run installs: its trial passes.
        QVERIFY(TestFiles::write(app + QLatin1String("vesk"),
                                 "#!/bin/sh\necho \"<s><update><component project='vesk' "
                                 "name='core' type='app' version='2.0' /><component "
                                 "project='vesk' name='chat' type='plugin' version='2.0' />"
                                 "</update></s>\"\n",
                                 Executable));
        QVERIFY(TestFiles::write(app + QLatin1String("fix.sh"), "echo fixed > /dev/null\n"));
        QVERIFY(TestFiles::write(app + QLatin1String("lib/libvesk.so"), "library 1.0"));
        QVERIFY(TestFiles::write(app + QLatin1String("lib/libold.so"), "obsolete"));
        QVERIFY(TestFiles::write(app + QLatin1String("bin/tool"), "tool 1.0", Executable));
        QVERIFY(TestFiles::write(app + QLatin1String("share/keep.txt"), "untouched"));
        QVERIFY(QFile::link(QStringLiteral("libvesk.so"), app + QLatin1String("lib/current.so")));
        QVERIFY(QFile::link(QStringLiteral("gone.so"), app + QLatin1String("lib/dangling.so")));
        QVERIFY(TestFiles::write(plugins + QLatin1String("chat.so"), "chat 1.0"));

        QVERIFY(QDir().mkpath(downloads));
        PackageBuilder core;
        QVERIFY(
            core.add("lib/libvesk.so", "library 2.0")
                .add("lib/current.so", "a file now")
                .add("bin/tool", "tool 2.0")
                .add("share/new/deep/data.txt", "new data")
                .add("core.xml", PackageBuilder::manifest("vesk", "core", "app",
                                                          {{"lib", "libvesk.so", "add"},
                                                           {"lib", "libold.so", "remove"},
                                                           {"lib", "current.so", "add"},
                                                           {"lib", "dangling.so", "remove"},
                                                           {"bin", "tool", "add"},
                                                           {"share/new/deep", "data.txt", "add"}}))
                .write(downloads + QLatin1String("/core.zip")));
        PackageBuilder chat;
        QVERIFY(chat.add("chat.so", "chat 2.0")
                    .add("chat/extra/res.txt", "resource")
                    .add("chat.xml", PackageBuilder::manifest("vesk", "chat", "plugin",
                                                              {{".", "chat.so", "add"},
                                                               {"chat/extra", "res.txt", "add"}}))
                    .write(downloads + QLatin1String("/chat.zip")));
        // The same update of core as a delta from 1.0: two files patched, the link replaced by
        // a file carried whole.
        QVERIFY(DeltaBuilder("core", "1.0")
                    .patch("lib", "libvesk.so", "library 1.0", "library 2.0")
                    .remove("lib", "libold.so")
                    .add("lib", "current.so", "a file now")
                    .remove("lib", "dangling.so")
                    .patch("bin", "tool", "tool 1.0", "tool 2.0")
                    .add("share/new/deep", "data.txt", "new data")
                    .write(downloads + QLatin1String("/from-1.0/core.zip")));

        QVERIFY(reset());
        before = state();
        const Outcome whole = install(0);
        QCOMPARE(whole.exitCode, 0);
        changes = whole.changes();
        installed = state();
        QVERIFY(changes > 10);
        QCOMPARE(TestFiles::read(root() + QLatin1String("/lib/libvesk.so")),
                 QByteArray("library 2.0"));
        QCOMPARE(TestFiles::read(home() + QLatin1String("/.Vesknet/plugins/chat/extra/res.txt")),
                 QByteArray("resource"));
        QVERIFY(TreeSnapshot::difference(before, installed) != QString());

        // The delta leaves exactly what the whole package leaves.
        QVERIFY(reset());
        const Outcome delta = install(0, true);
        QCOMPARE(delta.exitCode, 0);
        deltaChanges = delta.changes();
        QCOMPARE(TreeSnapshot::difference(installed, state()), QString());
        QVERIFY(deltaChanges > 10);
    }

    void crashAtEveryChange_data()
    {
        QTest::addColumn<bool>("delta");
        QTest::newRow("whole packages") << false;
        QTest::newRow("the application's package a delta") << true;
    }

    void crashAtEveryChange()
    {
        QFETCH(bool, delta);
        const int all = delta ? deltaChanges : changes;
        int tried = 0;
        for (int k = 1; k <= all; ++k) {
            QVERIFY(reset());
            QCOMPARE(install(k, delta).exitCode, 9);
            // A run whose journal stands was interrupted: the user is told that it is put back.
            const bool interrupted = QFileInfo::exists(journal());
            const Outcome recovered = recover(0);
            QCOMPARE(recovered.exitCode, 0);
            QCOMPARE(recovered.toldRestored(), interrupted);
            const QString difference = TreeSnapshot::difference(expectedAfter(k, all), state());
            ++tried;
            QVERIFY2(difference.isEmpty(),
                     qPrintable(QStringLiteral("crash after change %1 of %2: %3")
                                    .arg(k)
                                    .arg(all)
                                    .arg(difference)));
        }
        qInfo("%d of %d changes ended abruptly and recovered", tried, all);
    }

    // Killed while fix.sh runs or while the client proves that it starts: the run is not
    // committed yet, and the next start puts the tree back as it was.
    void killedBeforeTheCommit_data()
    {
        QTest::addColumn<QString>("script");
        QTest::newRow("during fix.sh") << QStringLiteral("fix.sh");
        QTest::newRow("during the trial") << QStringLiteral("vesk");
    }

    void killedBeforeTheCommit()
    {
        QFETCH(QString, script);
        QVERIFY(reset());
        QVERIFY(TestFiles::write(root() + QLatin1Char('/') + script,
                                 "#!/bin/sh\nkill -KILL $PPID\nsleep 5\n", Executable));
        const auto expected = state();
        QCOMPARE(install(0).exitCode, -1);
        QVERIFY(QFileInfo::exists(journal()));
        const Outcome recovered = recover(0);
        QCOMPARE(recovered.exitCode, 0);
        QVERIFY(recovered.toldRestored());
        QCOMPARE(TreeSnapshot::difference(expected, state()), QString());
    }

    // The recovery itself ends abruptly after each of its changes, and the next start recovers
    // again. (The crashed state is made anew for every trial: a copy would give its files other
    // identities than the journal knows.)
    void crashDuringRecovery()
    {
        int trials = 0;
        for (int k = 1; k < changes; ++k) {
            QVERIFY(reset());
            QCOMPARE(install(k).exitCode, 9);
            const int steps = recover(0).changes();
            for (int j = 1; j <= steps; ++j) {
                QVERIFY(reset());
                QCOMPARE(install(k).exitCode, 9);
                QCOMPARE(recover(j).exitCode, 9);
                // Cut short, even after it removed the journal, the first recovery never told
                // the user: the second one does.
                const Outcome again = recover(0);
                QCOMPARE(again.exitCode, 0);
                QVERIFY2(again.toldRestored(), qPrintable(QStringLiteral("install crashed after "
                                                                         "%1, recovery after %2")
                                                              .arg(k)
                                                              .arg(j)));
                const QString difference = TreeSnapshot::difference(before, state());
                QVERIFY2(difference.isEmpty(),
                         qPrintable(QStringLiteral("install crashed after %1, recovery after %2: "
                                                   "%3")
                                        .arg(k)
                                        .arg(j)
                                        .arg(difference)));
                ++trials;
            }
        }
        QVERIFY(trials > changes);
        qInfo("%d installs ended abruptly during their recovery, and recovered", trials);
    }
};

QTEST_GUILESS_MAIN(TestCrash)
#include "tst_crash.moc"
