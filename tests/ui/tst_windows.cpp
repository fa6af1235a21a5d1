/*
 * Drives the updater's changelog, download, install and summary windows against a
 * VeskUpdaterEngine built from an EngineFixture and, where a download is needed, a local
 * FakeHttpServer, finding every window and widget by object name. Each test has the engine check
 * for updates first, then creates a dialog with new and never deletes it itself. cleanup closes
 * what is left, delivers deferred deletes and removes the sandbox's .Vesknet directory, so nothing
 * reaches the next test. A fresh ScriptedHost per test answers and records the message boxes. The
 * last two tests run the application's own event loop, steer it from timers and stop it with exit
 * code 42 after 20 seconds.
 */
#include "EngineFixture.h"
#include "FakeHttpServer.h"
#include "FakeUpdateServer.h"
#include "PackageBuilder.h"
#include "Sandbox.h"
#include "ScriptedHost.h"
#include "TestFiles.h"

#include "ui/VeskChangelogDialog.h"
#include "ui/VeskDownloadDialog.h"
#include "ui/VeskInstallDialog.h"
#include "ui/VeskSummaryDialog.h"

#include "engine/VeskUpdaterEngine.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTranslator>

#include <atomic>
#include <memory>

namespace {

// Gives the object names of the top-level widgets now shown. Tests compare the result with an
// empty list or with the one window expected at that moment.
QStringList visibleWindows()
{
    QStringList names;
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        if (window->isVisible())
            names << window->objectName();
    }
    return names;
}

// Looks up a descendant by object name. A null window gives null, so a failed window lookup is
// passed on instead of being dereferenced here.
template <class T> T *child(QWidget *window, const char *name)
{
    return window ? window->findChild<T *>(QLatin1String(name)) : nullptr;
}

// Builds a zip holding the file, NAME.version with 2.0 and a NAME.xml manifest that adds both at
// the top level, and returns its bytes, or an empty array if writing fails. For example,
// package("first", "first.so") holds first.so, first.version and first.xml; the first two are the
// lines the summary log lists. The bytes are read before the temporary directory goes out of scope
// and is removed.
QByteArray package(const QByteArray &name, const QByteArray &file)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("p.zip"));
    PackageBuilder builder;
    builder.add(file, "payload of " + name)
        .add(name + ".version", "2.0\n")
        .add(name + ".xml",
             PackageBuilder::manifest("vesk", name, "plugin",
                                      {{".", file, "add"}, {".", name + ".version", "add"}}));
    if (!builder.write(path))
        return {};
    QFile zip(path);
    zip.open(QIODevice::ReadOnly);
    return zip.readAll();
}

} // namespace

class TestWindows : public QObject
{
    Q_OBJECT

private:
    Sandbox sandbox;
    // Answers the boxes of the windows and of the engine.
    std::unique_ptr<ScriptedHost> host;

    // The stand-ins of a check that offers requests.
    EngineFixture offering(const QList<QByteArray> &requests) const
    {
        // The application directory is the sandbox's app path; installWindowStaysWhileTheRunWorks
        // writes fix.sh into the same place.
        return EngineFixture(sandbox.path(QStringLiteral("app")), requests);
    }

    static QByteArray plugin(const QByteArray &name, const QByteArray &description = "Plugin",
                             const QByteArray &changelog = "Fixes")
    {
        return FakeUpdateServer::update(name, "plugin", "http://localhost/" + name + ".zip", "2.0",
                                        changelog, description);
    }

private slots:
    void initTestCase() { Q_INIT_RESOURCE(updater); }

    // A new host for each test, so shown() and texts() hold only the boxes of this test.
    void init() { host = std::make_unique<ScriptedHost>(); }

    void cleanup()
    {
        const QWidgetList windows = QApplication::topLevelWidgets();
        for (QWidget *window : windows)
            window->close();
        // Windows that delete themselves on close go through deferred deletion; delivering those
        // events now destroys them before the next test looks for windows.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QDir(sandbox.home() + QLatin1String("/.Vesknet")).removeRecursively();
    }

    // Two updates, one with a non-ASCII description and a two-line changelog and one with an empty
    // changelog; the details start hidden and the toggle must restore the exact compact height.
    void changelogShowsEveryUpdateAndToggles()
    {
        const EngineFixture fixture =
            offering({plugin("first", "Wtyczka \xc5\xbc\xc3\xb3\xc5\x82w", "line 1\nline 2"),
                      plugin("second", "Second", "")});
        VeskUpdaterEngine engine(fixture.settings());
        QVERIFY(engine.checkUpdates());
        new VeskChangelogDialog(&engine, *host);
        QWidget *window = TestFiles::visibleWindow("Updater_Changelog_MainWindow");
        QVERIFY(window);
        auto *details = child<QPlainTextEdit>(window, "Updater_Changelog_Details");
        auto *toggle = child<QPushButton>(window, "Updater_Changelog_ViewChangelog");
        // Each update gives its description, a header naming version 2.0, its changelog lines and
        // then an empty line. The second update's empty changelog adds nothing after its header.
        QCOMPARE(
            details->toPlainText(),
            QString::fromUtf8("Wtyczka \xc5\xbc\xc3\xb3\xc5\x82w\nZmiany w wersji 2.0\nline 1\n"
                              "line 2\n\nSecond\nZmiany w wersji 2.0\n"));
        QVERIFY(details->isReadOnly());
        QVERIFY(!details->isVisible());
        QCOMPARE(window->width(), 450);
        const int compact = window->height();

        QTest::mouseClick(toggle, Qt::LeftButton);
        QVERIFY(details->isVisible());
        QCOMPARE(toggle->text(), QStringLiteral("Hide changelog"));
        QVERIFY(window->height() > compact);
        QCOMPARE(window->width(), 450);

        QTest::mouseClick(toggle, Qt::LeftButton);
        QVERIFY(!details->isVisible());
        QCOMPARE(toggle->text(), QStringLiteral("Show changelog"));
        QCOMPARE(window->height(), compact);
    }

    void downloadLaterEndsTheRun()
    {
        FakeHttpServer server = FakeHttpServer::anyPort(FakeHttpServer::serving({}));
        QVERIFY(server.start());
        const EngineFixture fixture = offering({plugin("first")});
        VeskUpdaterEngine engine(fixture.settings(server.port()));
        QVERIFY(engine.checkUpdates());
        new VeskChangelogDialog(&engine, *host);
        QPointer<QWidget> window = TestFiles::visibleWindow("Updater_Changelog_MainWindow");
        QTest::mouseClick(child<QPushButton>(window, "Updater_Changelog_DownloadLater"),
                          Qt::LeftButton);
        // The QPointer turns null only once the dialog is destroyed, so this waits for deletion,
        // not just for hiding.
        QTRY_VERIFY(window.isNull());
        QVERIFY(visibleWindows().isEmpty());
        // Nothing to await: a download that never starts. A started one would have connected by
        // now, its request being due at the first turn of the event loop.
        QTest::qWait(100);
        QCOMPARE(server.connections(), 0);
    }

    void cancelEndsTheRunQuietly()
    {
        std::atomic<bool> peerClosed{false};
        // The server holds the download open and sets peerClosed, which the test waits on after
        // Cancel to prove the connection was dropped.
        FakeHttpServer server = FakeHttpServer::anyPort(FakeHttpServer::stalling(peerClosed));
        QVERIFY(server.start());
        const EngineFixture fixture = offering({plugin("first")});
        VeskUpdaterEngine engine(fixture.settings(server.port()));
        QVERIFY(engine.checkUpdates());
        new VeskDownloadDialog(&engine, *host);
        QPointer<QWidget> window = TestFiles::visibleWindow("Updater_Download_MainWindow");
        QVERIFY(window);
        auto *label = child<QLabel>(window, "Updater_Download_ProgressText");
        QCOMPARE(label->text(), QStringLiteral("Downloading..."));
        // The label changes from its placeholder to the component's name once the download starts,
        // and progress above zero shows that data arrived before Cancel is clicked.
        QTRY_COMPARE(label->text(), QStringLiteral("first"));
        QTRY_VERIFY(child<QProgressBar>(window, "Updater_Download_Progress")->value() > 0);
        QTest::mouseClick(child<QPushButton>(window, "Updater_Download_Cancel"), Qt::LeftButton);
        QTRY_VERIFY(window.isNull());
        QTRY_VERIFY_WITH_TIMEOUT(peerClosed.load(), 15000);
        // A cancel raises no message box.
        QVERIFY(host->shown().isEmpty());
        QVERIFY(visibleWindows().isEmpty());
    }

    // Under the component's name: the sizes in the user's locale, the speed and the time left.
    void downloadStatusReads_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<bool>("polish");
        QTest::addColumn<qint64>("done");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<qint64>("speed");
        QTest::addColumn<qint64>("left");
        QTest::addColumn<QString>("text");
        const QString dash = QString(QChar(0x2014));
        QTest::newRow("Polish")
            << QStringLiteral("pl_PL") << true << qint64(12300000) << qint64(45000000)
            << qint64(3200000) << qint64(10)
            << QString::fromUtf8("12,3 MB z 45,0 MB %1 3,2 MB/s, zostało 10 s").arg(dash);
        // 299 seconds left reads as 4 min 59 s; the English row installs no catalogue, so polish
        // is false.
        QTest::newRow("English, minutes")
            << QStringLiteral("en_US") << false << qint64(1500000) << qint64(300000000)
            << qint64(1000000) << qint64(299)
            << QStringLiteral("1.5 MB of 300.0 MB %1 1.0 MB/s, 4 min 59 s left").arg(dash);
        // With speed 0 and time left -1, only the done and total sizes appear, and zero bytes is
        // written in Polish words.
        QTest::newRow("speed not known yet")
            << QStringLiteral("pl_PL") << true << qint64(0) << qint64(45000000) << qint64(0)
            << qint64(-1) << QStringLiteral("0 bajty z 45,0 MB");
        // A total of 0 drops the total part, leaving done, the dash and the speed; 500000 bytes
        // per second reads as 500,0 kB/s.
        QTest::newRow("size not known")
            << QStringLiteral("pl_PL") << true << qint64(2000000) << qint64(0) << qint64(500000)
            << qint64(-1) << QStringLiteral("2,0 MB %1 500,0 kB/s").arg(dash);
    }

    void downloadStatusReads()
    {
        QFETCH(QString, locale);
        QFETCH(bool, polish);
        QFETCH(qint64, done);
        QFETCH(qint64, total);
        QFETCH(qint64, speed);
        QFETCH(qint64, left);
        QFETCH(QString, text);
        // The catalogue is installed only for Polish rows and removed before the comparison, so a
        // failing row leaves no translator installed for the rows after it.
        QTranslator catalogue;
        if (polish) {
            QVERIFY(catalogue.load(QStringLiteral(":/languages/vesk_pl_PL.qm")));
            QCoreApplication::installTranslator(&catalogue);
        }
        const QString described =
            VeskDownloadDialog::describe(QLocale(locale), done, total, speed, left);
        QCoreApplication::removeTranslator(&catalogue);
        QCOMPARE(described, text);
    }

    void downloadStatusStandsUnderTheName()
    {
        std::atomic<bool> peerClosed{false};
        FakeHttpServer server = FakeHttpServer::anyPort(FakeHttpServer::stalling(peerClosed));
        QVERIFY(server.start());
        const EngineFixture fixture = offering({plugin("first")});
        VeskUpdaterEngine engine(fixture.settings(server.port()));
        QVERIFY(engine.checkUpdates());
        new VeskDownloadDialog(&engine, *host);
        QWidget *download = TestFiles::visibleWindow("Updater_Download_MainWindow");
        QVERIFY(download);
        QLabel *name = child<QLabel>(download, "Updater_Download_ProgressText");
        QLabel *status = child<QLabel>(download, "Updater_Download_Status");
        // The status label must lie wholly below the name label.
        QVERIFY(status->geometry().top() >= name->geometry().bottom());
        // The status is expected to begin with 1000 bytes, formatted in the system locale with one
        // decimal and SI units.
        const QString arrived =
            QLocale::system().formattedDataSize(1000, 1, QLocale::DataSizeSIFormat);
        QTRY_VERIFY_WITH_TIMEOUT(status->text().startsWith(arrived), 5000);
        // Cancels so that the held download does not outlive the test.
        child<QPushButton>(download, "Updater_Download_Cancel")->click();
    }

    void downloadErrorIsShownAfterTheWindowCloses()
    {
        // HEAD is answered with status 200 and GET with 404, so the failure comes from the
        // download request itself.
        FakeHttpServer server =
            FakeHttpServer::anyPort([](QTcpSocket &socket, const HttpExchange &request) {
                if (request.method == "HEAD")
                    HttpExchange::respondHead(socket, 200, 10);
                else
                    HttpExchange::respond(socket, 404, "<html>gone</html>");
            });
        QVERIFY(server.start());
        const EngineFixture fixture = offering({plugin("first")});
        VeskUpdaterEngine engine(fixture.settings(server.port()));
        QVERIFY(engine.checkUpdates());
        QStringList windowsDuringBox;
        // The callback records the windows shown while a box is up, so the test can require the
        // download window to be gone by then.
        host->whileShowing([&] { windowsDuringBox = visibleWindows(); });
        new VeskDownloadDialog(&engine, *host);
        QTRY_COMPARE_WITH_TIMEOUT(host->shown().size(), 1, 15000);
        const ScriptedHost::Shown box = host->shown().first();
        QCOMPARE(box.kind, QStringLiteral("critical"));
        QCOMPARE(box.title, QStringLiteral("Update"));
        QVERIFY2(box.text.contains(QStringLiteral("404")), qPrintable(box.text));
        QVERIFY(!windowsDuringBox.contains(QStringLiteral("Updater_Download_MainWindow")));
        QTRY_VERIFY(visibleWindows().isEmpty());
    }

    void summaryShowsFailure()
    {
        const EngineFixture fixture = offering({plugin("first")});
        VeskUpdaterEngine engine(fixture.settings());
        QVERIFY(engine.checkUpdates());
        // The host is set before installing so the engine's failure message reaches it, and
        // texts() can be checked.
        engine.setHost(host.get());
        QSignalSpy finished(&engine, &VeskUpdaterEngine::installFinished);
        engine.installUpdates(); // no archive: the package fails and the run rolls back
        QVERIFY(finished.wait(10000));
        QCOMPARE(host->texts().first(), QStringLiteral("Unable to open update archive"));
        new VeskSummaryDialog(&engine);
        QWidget *summary = TestFiles::visibleWindow("Updater_Summary_MainWindow");
        QVERIFY(summary);
        // The summary window has a fixed size of 400 by 222.
        QCOMPARE(summary->size(), QSize(400, 222));
        QCOMPARE(child<QLabel>(summary, "Updater_Summary_Status")->text(),
                 QStringLiteral("Installation failed"));
        QCOMPARE(
            child<QLabel>(summary, "Updater_Summary_Instruction")->text(),
            QStringLiteral("Please reinstall application with package from official web page"));
        QCOMPARE(child<QPlainTextEdit>(summary, "Updater_Summary_Details")->toPlainText(),
                 QStringLiteral("An error occured while installing updates"));
        QCOMPARE(child<QAbstractButton>(summary, "Updater_Summary_Restart")->text(),
                 QStringLiteral("Close"));
    }

    // Closing the install window while the run works neither ends the process nor the run:
    // fix.sh runs and the summary follows.
    void installWindowStaysWhileTheRunWorks()
    {
        const QString appDir = sandbox.path(QStringLiteral("app"));
        const EngineFixture fixture = offering({});
        VeskUpdaterEngine engine(fixture.settings());
        QVERIFY(engine.checkUpdates());
        // The script waits until go exists and then writes fix.out; the test creates go and reads
        // fix.out in appDir, so the script's first argument is expected to be that directory.
        QVERIFY(TestFiles::write(appDir + QLatin1String("/fix.sh"),
                                 "while [ ! -e \"$1/go\" ]; do sleep 0.01; done\n"
                                 "echo ran > \"$1/fix.out\"\n"));
        new VeskInstallDialog(&engine);
        QWidget *install = TestFiles::visibleWindow("Updater_Install_MainWindow");
        QVERIFY(install);
        QString summaryStatus;
        bool stayed = false;
        // Runs once exec starts. close() must leave the window visible, and go is created only
        // after that attempt, so the script cannot end the run before the window is tried.
        QTimer::singleShot(0, this, [&] {
            install->close();
            stayed = install->isVisible();
            TestFiles::write(appDir + QLatin1String("/go"));
        });
        QTimer watcher;
        // Polls every 10 ms until the summary shows, records its status and clicks Restart, which
        // must end exec with code 0.
        connect(&watcher, &QTimer::timeout, this, [&] {
            QWidget *summary = TestFiles::visibleWindow("Updater_Summary_MainWindow");
            if (!summary)
                return;
            watcher.stop();
            summaryStatus = child<QLabel>(summary, "Updater_Summary_Status")->text();
            QTest::mouseClick(child<QAbstractButton>(summary, "Updater_Summary_Restart"),
                              Qt::LeftButton);
        });
        watcher.start(10);
        // A watchdog: exit code 42 fails the QCOMPARE below instead of letting a stuck run hang
        // the test.
        QTimer::singleShot(20000, qApp, [] { QCoreApplication::exit(42); });
        QCOMPARE(QApplication::exec(), 0);
        QVERIFY(stayed);
        QCOMPARE(summaryStatus, QStringLiteral("Installation complete"));
        QCOMPARE(TestFiles::read(appDir + QLatin1String("/fix.out")), QByteArray("ran\n"));
    }

    // The whole chain inside the real event loop: no window change may end the application.
    // Last of all: once the application's event loop has been quit, no nested loop runs again.
    void downloadNowLeadsToTheSummary()
    {
        // Both packages are served by path; their update URLs end in these paths.
        FakeHttpServer server = FakeHttpServer::anyPort(
            FakeHttpServer::serving({{"/first.zip", package("first", "first.so")},
                                     {"/second.zip", package("second", "second.so")}}));
        QVERIFY(server.start());
        const EngineFixture fixture = offering({plugin("first"), plugin("second")});
        VeskUpdaterEngine engine(fixture.settings(server.port()));
        QVERIFY(engine.checkUpdates());
        new VeskChangelogDialog(&engine, *host);

        QStringList seen;
        QString summaryStatus;
        QString summaryLog;
        // Runs on the first turn of the loop. After Download now, only the download window may be
        // visible, and with zero progress and no request yet the download has not started early.
        QTimer::singleShot(0, this, [&] {
            QTest::mouseClick(
                child<QPushButton>(TestFiles::visibleWindow("Updater_Changelog_MainWindow"),
                                   "Updater_Changelog_DownloadNow"),
                Qt::LeftButton);
            QWidget *download = TestFiles::visibleWindow("Updater_Download_MainWindow");
            seen << visibleWindows();
            // Not started before the event loop has run once.
            if (download &&
                child<QProgressBar>(download, "Updater_Download_Progress")->value() == 0 &&
                server.requests().isEmpty())
                seen << QStringLiteral("idle before the loop");
        });
        QTimer watcher;
        connect(&watcher, &QTimer::timeout, this, [&] {
            QWidget *summary = TestFiles::visibleWindow("Updater_Summary_MainWindow");
            if (!summary)
                return;
            watcher.stop();
            seen << visibleWindows();
            summaryStatus = child<QLabel>(summary, "Updater_Summary_Status")->text();
            summaryLog = child<QPlainTextEdit>(summary, "Updater_Summary_Details")->toPlainText();
            QTest::mouseClick(child<QAbstractButton>(summary, "Updater_Summary_Restart"),
                              Qt::LeftButton);
        });
        watcher.start(10);
        QTimer::singleShot(20000, qApp, [] { QCoreApplication::exit(42); });
        QCOMPARE(QApplication::exec(), 0);

        // The download window alone, then idle before the loop, then the summary alone; no other
        // window appears in between.
        QCOMPARE(seen, (QStringList{QStringLiteral("Updater_Download_MainWindow"),
                                    QStringLiteral("idle before the loop"),
                                    QStringLiteral("Updater_Summary_MainWindow")}));
        QCOMPARE(summaryStatus, QStringLiteral("Installation complete"));
        // Each package lists its installed files in archive order, followed by an empty line.
        QCOMPARE(summaryLog,
                 QStringLiteral("Installing package first:\n - first.so\n - first.version\n\n"
                                "Installing package second:\n - second.so\n - second.version\n\n"));
        QVERIFY(engine.installSuccess);
        // The second plugin's file landed under the sandbox home, which cleanup removes
        // afterwards.
        QVERIFY(QFile::exists(sandbox.home() + QLatin1String("/.Vesknet/plugins/second.so")));
    }
};

QTEST_MAIN(TestWindows)
#include "tst_windows.moc"
