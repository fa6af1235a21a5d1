/*
 * Tests the engine's meta-object layout, how it picks its own download directory and removes it,
 * and the removeDir helper. The meta-object test fixes the order and access of the engine's first
 * signals and slots by index. The engine tests expect each engine to get a new owner-only
 * directory next to the fixed `vupdates` name under the sandbox temp path, and never to take that
 * name itself, even when a link, a file or another user's directory is planted there. cleanup
 * removes that fixed name after every test so anything planted there cannot reach the next test.
 * The removeDir tests expect hidden entries and dangling links to be deleted, and links never to
 * be followed.
 */
#include "DownloadDirectory.h"
#include "Sandbox.h"
#include "TestFiles.h"
#include "removeDir.h"

#include "VeskUpdaterEngine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaMethod>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The exact mode a fresh download directory must have. Qt sets the User flags alongside the Owner
// flags when the current user owns the file, so both appear here. No group or other bits may be
// set.
QFile::Permissions ownerOnly()
{
    return QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser |
           QFile::WriteUser | QFile::ExeUser;
}

} // namespace

class TestEngineObject : public QObject
{
    Q_OBJECT

private:
    Sandbox sandbox;

    // The fixed shared path, with the trailing slash that getDownloadDir also uses, so that the
    // two can be compared directly.
    QString expectedDir() const { return sandbox.temp() + QLatin1String("/vupdates/"); }

private slots:
    // Runs after every test and removes whatever is at the fixed name. Per the link test below,
    // removeDir deletes a planted link without following it.
    void cleanup() { removeDir(sandbox.temp() + QLatin1String("/vupdates")); }

    void signalsAndSlotsInTheirOrder()
    {
        const QMetaObject &meta = VeskUpdaterEngine::staticMetaObject;
        QCOMPARE(QByteArray(meta.className()), QByteArray("VeskUpdaterEngine"));
        // The signatures are read by index from methodOffset, so any change to the declaration
        // order in the class breaks this list. The list holds the six signals, then error, then
        // the slots.
        const QList<QByteArray> expected = {"downloadProgress(int)", "downloadFile(QString)",
                                            "downloadFinished()",    "installProgress(int)",
                                            "installFile(QString)",  "installFinished()",
                                            "error(QString)",        "beginDownload()",
                                            "abortDownload()",       "installUpdates()"};
        for (int i = 0; i < expected.size(); ++i)
            QCOMPARE(meta.method(meta.methodOffset() + i).methodSignature(), expected.at(i));
        // Index 7 is beginDownload(), which must stay callable from outside.
        QCOMPARE(meta.method(meta.methodOffset() + 7).access(), QMetaMethod::Public);
        // Index 10 lies one past the ten listed entries, so the class must declare an eleventh
        // method, and that method must be private.
        QCOMPARE(meta.method(meta.methodOffset() + 10).access(), QMetaMethod::Private);
    }

    void freshEngine()
    {
        VeskUpdaterEngine engine;
        QVERIFY(!engine.updatesAvailable());
        QVERIFY(engine.getUpdates().isEmpty());
        QVERIFY(engine.getLog().isEmpty());
        QVERIFY(!engine.installSuccess);
        const QString dir = engine.getDownloadDir();
        // Each per-run name adds a suffix to the fixed prefix, so it can never equal
        // expectedDir().
        QVERIFY(dir.startsWith(sandbox.temp() + QLatin1String("/vupdates-")));
        QVERIFY(dir.endsWith(QLatin1Char('/')));
        QVERIFY(DownloadDirectory::isSafe(dir));
        QCOMPARE(QFileInfo(dir).permissions(), ownerOnly());
        QVERIFY(QDir(dir).isEmpty());
    }

    // Two updaters at once never share a download: each has a directory of its own and removes
    // only that one.
    void everyRunHasADirectoryOfItsOwn()
    {
        // Held in a unique_ptr so that this engine can be destroyed partway through the test while
        // the second one lives on.
        auto first = std::make_unique<VeskUpdaterEngine>();
        VeskUpdaterEngine second;
        QVERIFY(first->getDownloadDir() != second.getDownloadDir());
        QVERIFY(TestFiles::write(second.getDownloadDir() + QLatin1String("1/core.zip"), "second"));
        // Stands for data left by an older updater under the fixed name; destroying an engine must
        // not touch it.
        QVERIFY(TestFiles::write(expectedDir() + QLatin1String("old.zip"), "older updater"));
        const QString firstDir = first->getDownloadDir();
        // Destroying the engine is what removes its own directory, as the next check shows.
        first.reset();
        QVERIFY(!QFileInfo::exists(firstDir));
        QCOMPARE(TestFiles::read(second.getDownloadDir() + QLatin1String("1/core.zip")),
                 QByteArray("second"));
        QCOMPARE(TestFiles::read(expectedDir() + QLatin1String("old.zip")),
                 QByteArray("older updater"));
    }

    void plantedLinkIsNeverWrittenThrough()
    {
        QTemporaryDir elsewhere;
        // A symlink at the fixed name that points into another temporary directory. Writing
        // through it would put files outside the sandbox.
        QVERIFY(QFile::link(elsewhere.path(), sandbox.temp() + QLatin1String("/vupdates")));
        VeskUpdaterEngine engine;
        const QString dir = engine.getDownloadDir();
        QVERIFY(dir != expectedDir());
        QVERIFY(dir.startsWith(sandbox.temp() + QLatin1String("/vupdates-")));
        QVERIFY(dir.endsWith(QLatin1Char('/')));
        QVERIFY(DownloadDirectory::isSafe(dir));
        QCOMPARE(QFileInfo(dir).permissions(), ownerOnly());
        // QFile::remove deletes the link itself and leaves its target alone.
        QFile::remove(sandbox.temp() + QLatin1String("/vupdates"));
        removeDir(dir);
    }

    void plantedFileIsNotUsed()
    {
        QVERIFY(TestFiles::write(sandbox.temp() + QLatin1String("/vupdates")));
        VeskUpdaterEngine engine;
        QVERIFY(engine.getDownloadDir() != expectedDir());
        QVERIFY(DownloadDirectory::isSafe(engine.getDownloadDir()));
        removeDir(engine.getDownloadDir());
        QFile::remove(sandbox.temp() + QLatin1String("/vupdates"));
    }

    void directoryOfAnotherUserIsNotUsed()
    {
        // Only root may chown a directory to another user, so this case cannot be set up
        // otherwise.
        if (::geteuid() != 0)
            QSKIP("only root can hand a directory to another user");
        QVERIFY(QDir().mkpath(expectedDir()));
        // Hands the fixed directory to a different uid and gid. chown returns 0 on success.
        QCOMPARE(::chown(QFile::encodeName(expectedDir()).constData(), 65534, 65534), 0);
        VeskUpdaterEngine engine;
        QVERIFY(engine.getDownloadDir() != expectedDir());
        QVERIFY(DownloadDirectory::isSafe(engine.getDownloadDir()));
        removeDir(engine.getDownloadDir());
    }

    void removeDirRemovesHiddenEntries()
    {
        const QString root = sandbox.path(QStringLiteral("tree"));
        // Hidden names are left out of QDir listings unless asked for, so this tree checks that
        // removeDir asks for them at each level.
        QVERIFY(TestFiles::write(root + QLatin1String("/.hidden")));
        QVERIFY(TestFiles::write(root + QLatin1String("/.sub/.deeper/file")));
        QVERIFY(TestFiles::write(root + QLatin1String("/plain/file")));
        // A dangling link: QFileInfo::exists is false for it, yet it must still be deleted.
        QVERIFY(QFile::link(root + QLatin1String("/nowhere"), root + QLatin1String("/dangling")));
        removeDir(root);
        QVERIFY(!QFileInfo::exists(root));
    }

    void removeDirDeletesLinksWithoutFollowingThem()
    {
        QTemporaryDir outside;
        QVERIFY(TestFiles::write(outside.filePath(QStringLiteral("precious"))));
        const QString root = sandbox.path(QStringLiteral("linked"));
        QVERIFY(QDir().mkpath(root));
        QVERIFY(QFile::link(outside.path(), root + QLatin1String("/dirlink")));
        QVERIFY(QFile::link(outside.filePath(QStringLiteral("precious")),
                            root + QLatin1String("/filelink")));
        // Both links go, and the file they point at stays.
        removeDir(root);
        QVERIFY(!QFileInfo::exists(root));
        QVERIFY(QFile::exists(outside.filePath(QStringLiteral("precious"))));

        // Now the root itself is a link to the outside directory: only the link may be removed.
        QVERIFY(QFile::link(outside.path(), root));
        removeDir(root);
        // Checked with isSymLink because exists() follows the link and would report the target.
        QVERIFY(!QFileInfo(root).isSymLink());
        QVERIFY(QFile::exists(outside.filePath(QStringLiteral("precious"))));
    }

    void removeDirOnMissingPathDoesNothing()
    {
        // A missing path must neither fail nor create any of its parents.
        removeDir(sandbox.path(QStringLiteral("no/such/dir")));
        QVERIFY(!QFileInfo::exists(sandbox.path(QStringLiteral("no"))));
    }
};

QTEST_MAIN(TestEngineObject)
#include "tst_engineobject.moc"
