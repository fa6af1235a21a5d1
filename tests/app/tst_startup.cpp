#include "EngineFixture.h"
#include "FakeHttpServer.h"
#include "FakeUpdateServer.h"
#include "MessageBoxAnswerer.h"
#include "Sandbox.h"
#include "TestFiles.h"

#include "Catalogue.h"
#include "Installation.h"
#include "PackageBuilder.h"
#include "Startup.h"
#include "Transaction.h"
#include "TreeSnapshot.h"
#include "Update.h"
#include "UpdaterLock.h"

#include "VeskUpdaterEngine.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QPushButton>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>
#include <stdexcept>

#include <sys/file.h>
#include <unistd.h>

// The initializer of the updater's embedded resources, called once in initTestCase.
int qInitResources_updater();

class TestStartup : public QObject
{
    Q_OBJECT

private:
    // One sandbox serves all the tests; init only removes its .Vesknet directory between them.
    Sandbox sandbox;
    // Replaced in init, so each test starts in an empty directory and the previous one is removed
    // with its QTemporaryDir.
    std::unique_ptr<QTemporaryDir> work;
    QString appDir;

    // The path of a Qt library inside qt_libs of the application directory, where
    // findLinkedLibrary looks.
    QString library(const char *name) const
    {
        return appDir + QLatin1String("/qt_libs/") + QLatin1String(name);
    }

    // Where the stand-in servers of a test listen; no update server at all by default.
    quint16 updateServerPort = 0;
    // Zero leaves the engine's own package port unchanged.
    quint16 packagePort = 0;

    int run(const QStringList &arguments)
    {
        // Startup::run calls the lambda with the engine it created. Without an update server, the
        // engine is pointed at a closed port, so the check fails to connect.
        return Startup::run(appDir, arguments, [this, arguments](VeskUpdaterEngine &engine) {
            EngineFixture::pointAt(
                engine, appDir, updateServerPort ? updateServerPort : LoopbackServer::closedPort(),
                arguments);
            if (packagePort)
                engine.setPackagePort(packagePort);
        });
    }

    static QByteArray oneUpdate()
    {
        // An answer that offers one update of the chat plugin, with its package link on localhost.
        return FakeUpdateServer::document(
            {FakeUpdateServer::update("chat", "plugin", "http://localhost/chat.zip")});
    }

    // Writes an application (the client, a.txt, b.txt) in root and installs a package that
    // replaces a.txt and b.txt, ending the process after a.txt as a crash would: the journal and
    // the backup of a.txt stay. The application as it was before, or nothing when that failed.
    QMap<QString, QByteArray> interruptInstallation(const QString &root)
    {
        // Any failure while setting up the scene returns an empty map, which every caller rejects
        // with QVERIFY.
        if (!TestFiles::write(root + QLatin1String("/vesk"), "client") ||
            !TestFiles::write(root + QLatin1String("/a.txt"), "old a") ||
            !TestFiles::write(root + QLatin1String("/b.txt"), "old b"))
            return {};
        // Taken before the installation, so that after a rollback the tree can be compared with
        // it.
        const auto before = TreeSnapshot::of(root);
        PackageBuilder builder;
        // The manifest lists a.txt and b.txt as added at the root, so the package replaces both
        // old files.
        if (!builder.add("a.txt", "new a")
                 .add("b.txt", "new b")
                 .add("core.xml",
                      PackageBuilder::manifest("vesk", "core", "app",
                                               {{".", "a.txt", "add"}, {".", "b.txt", "add"}}))
                 .write(work->filePath(QStringLiteral("core.zip"))))
            return {};
        const QString none;
        // Only the project, name, type, version and link are filled in; the descriptive texts stay
        // empty.
        const Update update(QStringLiteral("vesk"), QStringLiteral("core"), QStringLiteral("app"),
                            QStringLiteral("2"), none, none, none, none, none, none,
                            QStringLiteral("http://localhost/core.zip"), false, 0);
        // An exception stands for the end of the process.
        Installation interrupted({{&update, work->filePath(QStringLiteral("core.zip")), root}},
                                 sandbox.home());
        int changes = 0;
        // The hook counts the changes, and its third call throws out of install, standing in for
        // the end of the process.
        interrupted.setHook([&changes] {
            if (++changes == 3)
                throw std::runtime_error("the process ends here");
        });
        try {
            interrupted.install({});
        } catch (const std::runtime_error &) {
            // Only a run that really stopped halfway counts: if install completed or threw before
            // replacing a.txt, the caller gets an empty map.
            if (TestFiles::read(root + QLatin1String("/a.txt")) == "new a")
                return before;
        }
        return {};
    }

private slots:
    void initTestCase() { qInitResources_updater(); }

    void init()
    {
        // Reset so each test starts with no update server and the default package port.
        updateServerPort = 0;
        packagePort = 0;
        work = std::make_unique<QTemporaryDir>();
        // A run a test left unrecovered, or its lock, must not meet the next test's start.
        QDir(sandbox.home() + QLatin1String("/.Vesknet")).removeRecursively();
        appDir = work->filePath(QStringLiteral("app"));
        QVERIFY(ClientStandIn::install(appDir, "<s><update></update></s>"));
    }

    // Only a symbolic link that resolves to a file makes the check refuse; a regular file, a
    // missing library and a dangling link are all accepted.
    void libraryCheck_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("refused");
        QTest::newRow("regular file") << QStringLiteral("file") << false;
        QTest::newRow("missing") << QStringLiteral("missing") << false;
        QTest::newRow("dangling link") << QStringLiteral("dangling") << false;
        QTest::newRow("link to a file") << QStringLiteral("link") << true;
    }

    void libraryCheck()
    {
        QFETCH(QString, kind);
        QFETCH(bool, refused);
        const QString path = library("libQtNetwork.so.4");
        const QString target = work->filePath(QStringLiteral("real.so"));
        if (kind == QLatin1String("file"))
            QVERIFY(TestFiles::write(path, {}));
        // For the dangling row the link is created, but its target is never written.
        if (kind == QLatin1String("link") || kind == QLatin1String("dangling")) {
            QVERIFY(QDir().mkpath(appDir + QLatin1String("/qt_libs")));
            QVERIFY(QFile::link(target, path));
        }
        if (kind == QLatin1String("link"))
            QVERIFY(TestFiles::write(target, {}));
        // findLinkedLibrary returns the path of the linked library it found, or an empty string
        // when there is none.
        QCOMPARE(!Startup::findLinkedLibrary(appDir).isEmpty(), refused);
    }

    void firstLinkedLibraryEndsTheCheck()
    {
        QVERIFY(TestFiles::write(work->filePath(QStringLiteral("real.so")), {}));
        QVERIFY(QDir().mkpath(appDir + QLatin1String("/qt_libs")));
        // Two libraries are linked, libQtWebKit.so.4 first, yet the check returns libQtXml.so.4
        // alone, so it stops at the first link in its own order.
        for (const char *name : {"libQtWebKit.so.4", "libQtXml.so.4"})
            QVERIFY(QFile::link(work->filePath(QStringLiteral("real.so")), library(name)));
        QCOMPARE(Startup::findLinkedLibrary(appDir), library("libQtXml.so.4"));
        // The list of libraries that are checked holds seven names.
        QCOMPARE(Startup::protectedLibraries().size(), 7);
    }

    void linkedLibraryAbortsInEnglish()
    {
        QVERIFY(TestFiles::write(work->filePath(QStringLiteral("real.so")), {}));
        QVERIFY(QDir().mkpath(appDir + QLatin1String("/qt_libs")));
        QVERIFY(QFile::link(work->filePath(QStringLiteral("real.so")), library("libQtGui.so.4")));
        MessageBoxAnswerer boxes;
        // A linked library ends the run with status 1 and a single critical box, whose title and
        // text are in English, unlike the Polish boxes of the later stages.
        QCOMPARE(run({QStringLiteral("vesk-updater")}), 1);
        QCOMPARE(boxes.seen().size(), 1);
        QCOMPARE(boxes.seen().first().icon, QMessageBox::Critical);
        QCOMPARE(boxes.seen().first().title, QStringLiteral("Update"));
        QCOMPARE(boxes.seen().first().text,
                 QStringLiteral("Detected symlinks to qt library. Aborting updater!"));
        // No engine was made, so no download directory either.
        QVERIFY(!QFileInfo::exists(sandbox.temp() + QLatin1String("/vupdates")));
    }

    void quietSwitch_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("quiet");
        const QString program = QStringLiteral("vesk-updater");
        // Only an exact "-q" after the program name turns quiet mode on. The first element always
        // counts as the program name, even when it is "-q", and "-qq", "-Q" and "x-q" are not the
        // switch.
        QTest::newRow("none") << QStringList{program} << false;
        QTest::newRow("-q") << QStringList{program, QStringLiteral("-q")} << true;
        QTest::newRow("-q after -root") << QStringList{program, QStringLiteral("-root"),
                                                       QStringLiteral("/x"), QStringLiteral("-q")}
                                        << true;
        QTest::newRow("-qq") << QStringList{program, QStringLiteral("-qq")} << false;
        QTest::newRow("-Q") << QStringList{program, QStringLiteral("-Q")} << false;
        QTest::newRow("x-q") << QStringList{program, QStringLiteral("x-q")} << false;
        QTest::newRow("program name only") << QStringList{QStringLiteral("-q")} << false;
    }

    void quietSwitch()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, quiet);
        QCOMPARE(Startup::isQuiet(arguments), quiet);
    }

    void noUpdateBoxReadsInPolish()
    {
        // An answer without updates, in an interactive run, shows one information box in Polish
        // and ends with status 0.
        FakeUpdateServer server = FakeUpdateServer::answering("<updates/>");
        QVERIFY(server.start());
        updateServerPort = server.port();
        MessageBoxAnswerer boxes;
        QCOMPARE(run({QStringLiteral("vesk-updater")}), 0);
        QCOMPARE(boxes.seen().size(), 1);
        QCOMPARE(boxes.seen().first().icon, QMessageBox::Information);
        QCOMPARE(boxes.seen().first().title, QStringLiteral("Aktualizuj"));
        QCOMPARE(boxes.seen().first().text, QStringLiteral("Brak nowych aktualizacji."));
    }

    // Every text of the engine and the installer reaches the user in Polish, and so do the
    // standard buttons of the boxes.
    void catalogueTranslatesOurTexts_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("polish");
        // Each row is named by its English source text, so a failing row names the text that was
        // not translated.
        const auto row = [](const char *source, const char *polish) {
            QTest::newRow(source) << QString::fromUtf8(source) << QString::fromUtf8(polish);
        };
        row("Refusing to store the package of %1 outside the download directory: %2",
            "Odmowa zapisu pakietu %1 poza katalogiem pobierania: %2");
        row("The download directory %1 is not safe to use",
            "Katalog pobierania %1 nie jest bezpieczny");
        row("The server answered %1 %2 for %3", "Serwer odpowiedział %1 %2 na żądanie %3");
        row("Update manifest %1 is missing or damaged!",
            "Brak manifestu aktualizacji %1 lub jest on uszkodzony!");
        row("Cannot back up file %1 (%2)", "Nie można utworzyć kopii zapasowej pliku %1 (%2)");
        row("Cannot install %1 outside the installation root %2!",
            "Nie można zainstalować %1 poza katalogiem instalacji %2!");
        row("The backups of the replaced files are kept in %1",
            "Kopie zastąpionych plików pozostały w %1");
        row("The updated messenger did not start: it ended with status %1.",
            "Zaktualizowany komunikator się nie uruchomił: zakończył się z kodem %1.");
        row("Checking that the updated messenger starts",
            "Sprawdzanie, czy zaktualizowany komunikator się uruchamia");
        row("%1 is not a directory of your own: it is a symbolic link, another kind of file or "
            "another user's. The updater leaves it as it is; remove it and start the update again.",
            "%1 nie jest Twoim katalogiem: jest dowiązaniem symbolicznym, plikiem innego rodzaju "
            "albo należy do innego użytkownika. Aktualizator pozostawia go bez zmian; usuń go i "
            "uruchom aktualizację ponownie.");
    }

    void catalogueTranslatesOurTexts()
    {
        QFETCH(QString, source);
        QFETCH(QString, polish);
        const Catalogue catalogue;
        // The catalogue must have loaded, or every comparison below would fail for the wrong
        // reason.
        QVERIFY(catalogue.isInstalled());
        // The lookup uses the "translation" context and the disambiguation shown; a text filed
        // under another context or disambiguation fails this row.
        QCOMPARE(QCoreApplication::translate("translation", source.toUtf8().constData(), "nc"),
                 polish);
    }

    void standardButtonsReadInPolish()
    {
        // This checks Catalogue on its own, without Translators, on boxes opened directly rather
        // than through the host.
        const Catalogue catalogue;
        MessageBoxAnswerer boxes;
        boxes.answer(QMessageBox::Abort);
        QMessageBox::warning(nullptr, QStringLiteral("Update"), QStringLiteral("text"),
                             QMessageBox::Abort | QMessageBox::Retry, QMessageBox::Retry);
        QMessageBox::information(nullptr, QStringLiteral("Update"), QStringLiteral("text"),
                                 QMessageBox::Ok | QMessageBox::Cancel);
        QCOMPARE(boxes.seen().size(), 2);
        // Exactly two buttons, so the warning gained no extra button.
        QCOMPARE(boxes.seen().at(0).buttonTexts.size(), 2);
        QVERIFY2(boxes.seen().at(0).buttonTexts.contains(QStringLiteral("Przerwij")),
                 qPrintable(boxes.seen().at(0).buttonTexts.join(QLatin1Char(','))));
        QVERIFY(boxes.seen().at(0).buttonTexts.contains(QString::fromUtf8("Ponów")));
        QVERIFY(boxes.seen().at(1).buttonTexts.contains(QStringLiteral("Anuluj")));
    }

    // A run that ended while it changed the installation is rolled back at the next start,
    // before the update check, and the user is told, in quiet mode too.
    void interruptedRunIsRolledBackAtStart_data()
    {
        QTest::addColumn<bool>("quiet");
        QTest::newRow("interactive") << false;
        QTest::newRow("quiet") << true;
    }

    // interruptInstallation leaves a journal and a backup behind. Run with -root on that root, the
    // updater must roll back before anything else: the rollback box comes first, the tree matches
    // the snapshot taken before the installation, and the .vesk-update entry under .Vesknet is
    // gone.
    void interruptedRunIsRolledBackAtStart()
    {
        QFETCH(bool, quiet);
        const QString root = work->filePath(QStringLiteral("root"));
        const auto before = interruptInstallation(root);
        QVERIFY(!before.isEmpty());

        FakeUpdateServer server = FakeUpdateServer::answering("<updates/>");
        QVERIFY(server.start());
        updateServerPort = server.port();
        MessageBoxAnswerer boxes;
        QStringList arguments{QStringLiteral("vesk-updater"), QStringLiteral("-root"), root};
        if (quiet)
            arguments.append(QStringLiteral("-q"));
        QCOMPARE(run(arguments), 0);
        QVERIFY(!boxes.seen().isEmpty());
        QCOMPARE(boxes.seen().first().icon, QMessageBox::Information);
        QCOMPARE(boxes.seen().first().title, QStringLiteral("Aktualizuj"));
        QCOMPARE(boxes.seen().first().text,
                 QString::fromUtf8("Poprzednia aktualizacja została przerwana. Przywrócono "
                                   "poprzednią wersję."));
        // An interactive run shows one more box after the rollback box; a quiet run shows none.
        QCOMPARE(boxes.seen().size(), quiet ? 1 : 2);
        QCOMPARE(TreeSnapshot::difference(before, TreeSnapshot::of(root)), QString());
        QVERIFY(!QFileInfo::exists(sandbox.home() + QLatin1String("/.Vesknet/.vesk-update")));
    }

    // What a lock file holds says nothing: one left empty by a power cut, garbage, or one that
    // names another host never keeps the interrupted run from being put back.
    void lockFileContentsBlockNothing_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("garbage") << QByteArray("\x01\xfe not a lock");
        QTest::newRow("another host's") << QByteArray("4242\nvesk-updater\nother-host\n");
    }

    void lockFileContentsBlockNothing()
    {
        QFETCH(QByteArray, content);
        const QString root = work->filePath(QStringLiteral("root"));
        const auto before = interruptInstallation(root);
        QVERIFY(!before.isEmpty());
        // The lock file is written with the row's content before the run. The run must still roll
        // back, query the server once and remove the lock file.
        QVERIFY(TestFiles::write(UpdaterLock::path(sandbox.home()), content));
        FakeUpdateServer server = FakeUpdateServer::answering("<updates/>");
        QVERIFY(server.start());
        updateServerPort = server.port();
        MessageBoxAnswerer boxes;
        QCOMPARE(run({QStringLiteral("vesk-updater"), QStringLiteral("-q"), QStringLiteral("-root"),
                      root}),
                 0);
        QCOMPARE(boxes.seen().size(), 1);
        QCOMPARE(boxes.seen().first().text,
                 QString::fromUtf8("Poprzednia aktualizacja została przerwana. Przywrócono "
                                   "poprzednią wersję."));
        QCOMPARE(TreeSnapshot::difference(before, TreeSnapshot::of(root)), QString());
        QCOMPARE(server.queries().size(), 1);
        QVERIFY(!QFileInfo::exists(UpdaterLock::path(sandbox.home())));
    }

    // Another updater at work (its lock held on a descriptor of its own, as another process
    // holds it): this one says so and ends before it runs the client or touches that run's
    // journal; in quiet mode it ends without a word.
    void anotherUpdaterAtWorkIsLeftAlone_data()
    {
        QTest::addColumn<bool>("quiet");
        QTest::newRow("interactive") << false;
        QTest::newRow("quiet") << true;
    }

    void anotherUpdaterAtWorkIsLeftAlone()
    {
        QFETCH(bool, quiet);
        const QString root = work->filePath(QStringLiteral("root"));
        QVERIFY(!interruptInstallation(root).isEmpty());
        const auto working = TreeSnapshot::of(root);
        const auto staged = TreeSnapshot::of(Installation::homeStaging(sandbox.home()));
        // The lock is taken with flock on this process's own descriptor. The updater's separate
        // open has its own descriptor, so its attempt fails just as it would against another
        // process.
        QVERIFY(TestFiles::write(UpdaterLock::path(sandbox.home()), {}));
        QFile held(UpdaterLock::path(sandbox.home()));
        QVERIFY(held.open(QIODevice::ReadWrite));
        // LOCK_NB makes this fail at once instead of waiting if the file were already locked.
        QCOMPARE(::flock(held.handle(), LOCK_EX | LOCK_NB), 0);
        FakeUpdateServer server = FakeUpdateServer::answering("<updates/>");
        QVERIFY(server.start());
        updateServerPort = server.port();
        MessageBoxAnswerer boxes;
        QStringList arguments{QStringLiteral("vesk-updater"), QStringLiteral("-root"), root};
        if (quiet)
            arguments.append(QStringLiteral("-q"));
        // Status 0 even though the run gave way to the lock holder.
        QCOMPARE(run(arguments), 0);
        if (quiet) {
            QVERIFY(boxes.seen().isEmpty());
        } else {
            QCOMPARE(boxes.seen().size(), 1);
            QCOMPARE(boxes.seen().first().icon, QMessageBox::Information);
            QCOMPARE(boxes.seen().first().text, QString::fromUtf8("Trwa już inna aktualizacja."));
        }
        // No query reached the server, neither the root nor the staging changed, and the held lock
        // file is still in place.
        QVERIFY(server.queries().isEmpty());
        QCOMPARE(TreeSnapshot::difference(working, TreeSnapshot::of(root)), QString());
        QCOMPARE(TreeSnapshot::difference(
                     staged, TreeSnapshot::of(Installation::homeStaging(sandbox.home()))),
                 QString());
        QVERIFY(QFileInfo::exists(UpdaterLock::path(sandbox.home())));
    }

    // A staging directory that is a link, not a directory, or not the user's own is neither
    // listed, emptied nor removed, even in quiet mode: a box names it and the run ends there.
    void stagingThatIsNotOurOwnIsLeftAlone_data()
    {
        QTest::addColumn<QString>("place"); // "home" or "root"
        QTest::addColumn<QString>("kind");  // "link", "file" or "foreign"
        QTest::newRow("home staging linked elsewhere") << "home"
                                                       << "link";
        QTest::newRow("root staging linked elsewhere") << "root"
                                                       << "link";
        QTest::newRow("home staging is a file") << "home"
                                                << "file";
        // Changing the owner needs root, so the foreign row exists only when the tests run as
        // root.
        if (::geteuid() == 0)
            QTest::newRow("root staging of another user") << "root"
                                                          << "foreign";
    }

    void stagingThatIsNotOurOwnIsLeftAlone()
    {
        QFETCH(QString, place);
        QFETCH(QString, kind);
        const QString root = work->filePath(QStringLiteral("root"));
        QVERIFY(TestFiles::write(root + QLatin1String("/vesk"), "client"));
        // The home staging lies under the sandbox's home, the application staging under root.
        const QString staging = place == QLatin1String("home")
                                    ? Installation::homeStaging(sandbox.home())
                                    : Installation::applicationStaging(root);
        const QString elsewhere = work->filePath(QStringLiteral("precious"));
        // The link's target holds files, one of them named journal, and all of them must come
        // through unchanged.
        QVERIFY(TestFiles::write(elsewhere + QLatin1String("/document.txt"), "keep me"));
        QVERIFY(TestFiles::write(elsewhere + QLatin1String("/journal"), "keep me too"));
        QVERIFY(QDir().mkpath(QFileInfo(staging).absolutePath()));
        if (kind == QLatin1String("link")) {
            QVERIFY(QFile::link(elsewhere, staging));
        } else if (kind == QLatin1String("file")) {
            QVERIFY(TestFiles::write(staging, "not a directory"));
        } else {
            QVERIFY(TestFiles::write(staging + QLatin1String("/backup/0"), "someone's"));
            // The owner and group passed here differ from the test user's; chown succeeds only for
            // root, which is why the row depends on geteuid.
            QCOMPARE(::chown(QFile::encodeName(staging).constData(), 65534, 65534), 0);
        }
        // The link's target, and the directory that contains the staging entry, are both
        // snapshotted for comparison after the run.
        const auto outside = TreeSnapshot::of(elsewhere);
        const auto atStaging = TreeSnapshot::of(QFileInfo(staging).absolutePath());
        // The server offers an update, yet the run must stop before it sends any query.
        FakeUpdateServer server = FakeUpdateServer::answering(oneUpdate());
        QVERIFY(server.start());
        updateServerPort = server.port();
        MessageBoxAnswerer boxes;
        QCOMPARE(run({QStringLiteral("vesk-updater"), QStringLiteral("-q"), QStringLiteral("-root"),
                      root}),
                 0);
        QCOMPARE(boxes.seen().size(), 1);
        QCOMPARE(boxes.seen().first().icon, QMessageBox::Critical);
        // The box begins with the staging path followed by the catalogue's Polish "not a directory
        // of your own" text.
        QVERIFY2(boxes.seen().first().text.startsWith(staging + QLatin1String(" nie jest Twoim")),
                 qPrintable(boxes.seen().first().text));
        QVERIFY(server.queries().isEmpty());
        QCOMPARE(TreeSnapshot::difference(outside, TreeSnapshot::of(elsewhere)), QString());
        QCOMPARE(TreeSnapshot::difference(atStaging,
                                          TreeSnapshot::of(QFileInfo(staging).absolutePath())),
                 QString());
    }

    // A journal that reached its end but has a damaged line cannot say what to undo: nothing is
    // undone or removed, the half-applied run stays as it is, and the user is told where the
    // backups are.
    void damagedWholeJournalKeepsTheBackups()
    {
        const QString root = work->filePath(QStringLiteral("root"));
        QVERIFY(!interruptInstallation(root).isEmpty());
        const QString journalDir = Installation::homeStaging(sandbox.home());
        const QString journal = Transaction::journalPath(journalDir);
        QByteArray text = TestFiles::read(journal);
        // The interrupted run wrote its journal through to the end line.
        QVERIFY(text.endsWith("\nend\n"));
        // With the journal "...\nstep ...", replacing the four bytes after the newline turns the
        // first "step" into "stop". The journal still ends with "end" but now holds a line that
        // cannot be read.
        const qsizetype step = text.indexOf("\nstep ");
        QVERIFY(step > 0);
        text.replace(step + 1, 4, "stop");
        QVERIFY(TestFiles::write(journal, text));
        const QString backups = Installation::applicationStaging(root);
        // The backup of the replaced file exists in the application staging.
        QVERIFY(QFileInfo::exists(backups + QLatin1String("/backup/0")));
        const auto interrupted = TreeSnapshot::of(root);
        const auto staged = TreeSnapshot::of(journalDir);

        FakeUpdateServer server = FakeUpdateServer::answering("<updates/>");
        QVERIFY(server.start());
        updateServerPort = server.port();
        MessageBoxAnswerer boxes;
        QCOMPARE(run({QStringLiteral("vesk-updater"), QStringLiteral("-root"), root,
                      QStringLiteral("-q")}),
                 0);
        QCOMPARE(boxes.seen().size(), 1);
        QCOMPARE(boxes.seen().first().icon, QMessageBox::Critical);
        QCOMPARE(boxes.seen().first().title, QStringLiteral("Aktualizuj"));
        // The box ends with the Polish backups text naming both staging directories, home first,
        // then application, joined by a comma.
        QVERIFY2(boxes.seen().first().text.endsWith(
                     QString::fromUtf8("Kopie zastąpionych plików pozostały w ") + journalDir +
                     QLatin1String(", ") + backups),
                 qPrintable(boxes.seen().first().text));
        QCOMPARE(TreeSnapshot::difference(interrupted, TreeSnapshot::of(root)), QString());
        QCOMPARE(TreeSnapshot::difference(staged, TreeSnapshot::of(journalDir)), QString());
        // a.txt still holds the new content, so nothing was undone.
        QCOMPARE(TestFiles::read(root + QLatin1String("/a.txt")), QByteArray("new a"));
    }

    void quietRunWithoutUpdateShowsNothing()
    {
        FakeUpdateServer server = FakeUpdateServer::answering("<updates/>");
        QVERIFY(server.start());
        updateServerPort = server.port();
        MessageBoxAnswerer boxes;
        // With -q and no updates offered, the run ends with 0 and shows no box at all.
        QCOMPARE(run({QStringLiteral("vesk-updater"), QStringLiteral("-q")}), 0);
        QVERIFY(boxes.seen().isEmpty());
    }

    void failedCheckEndsWithZero()
    {
        MessageBoxAnswerer boxes;
        // No update server, so the engine points at a closed port. The failed check shows one
        // Polish box and still ends with status 0.
        QCOMPARE(run({QStringLiteral("vesk-updater")}), 0);
        QCOMPARE(boxes.texts(),
                 QStringList{QString::fromUtf8("Nie można nawiązać połączenie z serwerem "
                                               "aktualizacji. Sprawdź swoje połączenie "
                                               "internetowe.")});
    }

    void escapingExceptionGivesExitCodeOne()
    {
        MessageBoxAnswerer boxes;
        // An escaping std::exception becomes one critical box with its what() text, and the run
        // ends with status 1.
        QCOMPARE(Startup::guarded([]() -> int { throw std::runtime_error("disk on fire"); }), 1);
        QCOMPARE(boxes.texts(), QStringList{QStringLiteral("disk on fire")});
        QCOMPARE(boxes.seen().first().icon, QMessageBox::Critical);
        QCOMPARE(boxes.seen().first().title, QStringLiteral("Update"));
        // A non-standard exception also gives 1 but shows no box, as the count staying at one
        // proves.
        QCOMPARE(Startup::guarded([]() -> int { throw 42; }), 1);
        QCOMPARE(boxes.seen().size(), 1);
        // A normal return passes its value through unchanged.
        QCOMPARE(Startup::guarded([] { return 7; }), 7);
    }

    // These two run the application's event loop; they come last, because once that loop has
    // been quit no nested loop of a later test would run.
    void interactiveRunOpensTheChangelog()
    {
        FakeUpdateServer server = FakeUpdateServer::answering(oneUpdate());
        QVERIFY(server.start());
        updateServerPort = server.port();
        QStringList shown;
        QTimer poll;
        // Polled every 10 ms inside the run's event loop. A visible changelog window is recorded
        // and dismissed with Download later, which closes it and lets the run's event loop end.
        connect(&poll, &QTimer::timeout, this, [&] {
            if (QWidget *changelog = TestFiles::visibleWindow("Updater_Changelog_MainWindow")) {
                shown << changelog->objectName();
                changelog
                    ->findChild<QPushButton *>(QStringLiteral("Updater_Changelog_DownloadLater"))
                    ->click();
            }
        });
        poll.start(10);
        QCOMPARE(run({QStringLiteral("vesk-updater")}), 0);
        // One entry only: the window was seen once, and the run ended after it closed.
        QCOMPARE(shown, QStringList{QStringLiteral("Updater_Changelog_MainWindow")});
    }

    void quietRunOpensTheDownload()
    {
        FakeUpdateServer server = FakeUpdateServer::answering(oneUpdate());
        QVERIFY(server.start());
        updateServerPort = server.port();
        // Keeps the download window up until it is cancelled.
        FakeHttpServer packages =
            FakeHttpServer::anyPort([](QTcpSocket &socket, const HttpExchange &) {
                // The handler holds the connection for up to 50 waits of 100 ms, about five
                // seconds, so no package completes before Cancel is pressed.
                for (int i = 0; i < 50 && socket.state() == QAbstractSocket::ConnectedState; ++i)
                    socket.waitForReadyRead(100);
            });
        QVERIFY(packages.start());
        // Makes run() point the engine's package downloads at this server.
        packagePort = packages.port();
        QStringList shown;
        QTimer poll;
        // The changelog is recorded as well, so the test catches a quiet run that opened it.
        connect(&poll, &QTimer::timeout, this, [&] {
            if (TestFiles::visibleWindow("Updater_Changelog_MainWindow"))
                shown << QStringLiteral("changelog");
            if (QWidget *download = TestFiles::visibleWindow("Updater_Download_MainWindow")) {
                shown << download->objectName();
                download->findChild<QPushButton *>(QStringLiteral("Updater_Download_Cancel"))
                    ->click();
            }
        });
        poll.start(10);
        MessageBoxAnswerer boxes;
        QCOMPARE(run({QStringLiteral("vesk-updater"), QStringLiteral("-q")}), 0);
        // Only the download window appeared, and cancelling it ended the run with no box.
        QCOMPARE(shown, QStringList{QStringLiteral("Updater_Download_MainWindow")});
        QVERIFY(boxes.seen().isEmpty());
    }
};

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
