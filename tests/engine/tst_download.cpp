#include "EngineFixture.h"
#include "EngineRecorder.h"
#include "FakeHttpServer.h"
#include "FakeUpdateServer.h"
#include "Sandbox.h"
#include "ScriptedPackageServer.h"
#include "TestFiles.h"

#include "Blake2bHash.h"
#include "PackageDownload.h"
#include "VeskUpdaterEngine.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QStorageInfo>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>

namespace {

QByteArray bytes(int size, char fill)
{
    return QByteArray(size, fill);
}

// Bytes that differ from place to place, so that a piece joined at the wrong place shows.
QByteArray varied(int size)
{
    QByteArray file(size, '\0');
    for (int i = 0; i < file.size(); ++i)
        file[i] = char(i * 7 % 251);
    return file;
}

} // namespace

// Runs in a private network namespace: ports 443 and 80 on the loopback addresses are ours.
class TestDownload : public QObject
{
    Q_OBJECT

private:
    Sandbox sandbox;

    bool prepare(VeskUpdaterEngine &engine, const QList<QByteArray> &requests)
    {
        return EngineFixture::checkUpdates(engine, sandbox.path(QStringLiteral("app")), requests);
    }

    // Runs the whole download; false when it neither finished nor failed in time.
    static bool downloadToEnd(VeskUpdaterEngine &engine, const EngineRecorder &recorder)
    {
        engine.beginDownload();
        return QTest::qWaitFor([&recorder] { return recorder.ended(); }, 20000);
    }

    static PackageDownload::Policy quickRetries()
    {
        PackageDownload::Policy policy;
        policy.stallMs = 300;
        policy.retryWaitsMs = {10, 20, 40, 80};
        return policy;
    }

    static QByteArray update(const QByteArray &name, const QByteArray &link)
    {
        return FakeUpdateServer::update(name, "plugin", link);
    }

private slots:
    void twoPackagesOnTwoHosts()
    {
        const QByteArray first = bytes(1000, 'a');
        const QByteArray second = bytes(3000, 'b');
        FakeHttpServer one(FakeHttpServer::serving({{"/first.zip", first}}));
        FakeHttpServer two(FakeHttpServer::serving({{"/second.zip", second}}),
                           QHostAddress(QStringLiteral("127.0.0.2")));
        QVERIFY(one.start() && two.start());
        VeskUpdaterEngine engine;
        // A port, a query and an https scheme in the link change nothing: port 80, plain HTTP.
        QVERIFY(prepare(engine, {update("first", "http://localhost:8080/first.zip?session=1"),
                                 update("second", "https://127.0.0.2/second.zip#top")}));
        EngineRecorder recorder(engine);
        QVERIFY(downloadToEnd(engine, recorder));

        const QStringList &events = recorder.events;
        QCOMPARE(events.first(), QStringLiteral("file first"));
        const int secondFile = events.indexOf(QStringLiteral("file second"));
        QVERIFY(secondFile > 1);
        QCOMPARE(events.at(secondFile - 1), QStringLiteral("progress 25"));
        QCOMPARE(events.at(events.size() - 2), QStringLiteral("progress 100"));
        QCOMPARE(events.last(), QStringLiteral("finished"));
        QCOMPARE(events.count(QStringLiteral("finished")), 1);

        const QStringList oneSaw = [&] {
            QStringList seen;
            for (const HttpExchange &r : one.requests())
                seen << QString::fromLatin1(r.method + ' ' + r.path + ' ' + r.headers["host"]);
            return seen;
        }();
        QCOMPARE(oneSaw, (QStringList{QStringLiteral("HEAD /first.zip localhost:80"),
                                      QStringLiteral("GET /first.zip localhost:80")}));
        QCOMPARE(two.requests().size(), 2);
        QCOMPARE(two.requests().at(0).method, QByteArray("HEAD"));
        QCOMPARE(two.requests().at(1).path, QByteArray("/second.zip"));
        QCOMPARE(two.requests().at(1).headers["host"], QByteArray("127.0.0.2:80"));

        QCOMPARE(TestFiles::read(EngineFixture::archiveOf(engine, QStringLiteral("first.zip"))),
                 first);
        QCOMPARE(TestFiles::read(EngineFixture::archiveOf(engine, QStringLiteral("second.zip"))),
                 second);
    }

    // A size the HEAD answer did not tell is taken from the GET, and the bar still only moves
    // forwards.

    // Two links that end in the same file name are two packages, stored apart.
    void sameFileNameOnTwoHosts()
    {
        const QByteArray first = bytes(1000, 'a');
        const QByteArray second = bytes(3000, 'b');
        FakeHttpServer one(FakeHttpServer::serving({{"/core.zip", first}}));
        FakeHttpServer two(FakeHttpServer::serving({{"/core.zip", second}}),
                           QHostAddress(QStringLiteral("127.0.0.2")));
        QVERIFY(one.start() && two.start());
        VeskUpdaterEngine engine;
        QVERIFY(prepare(engine, {update("first", "http://127.0.0.1/core.zip"),
                                 update("second", "http://127.0.0.2/core.zip")}));
        EngineRecorder recorder(engine);
        QVERIFY(downloadToEnd(engine, recorder));
        QCOMPARE(recorder.events.last(), QStringLiteral("finished"));
        QVERIFY(engine.getArchiveFile(0) != engine.getArchiveFile(1));
        QCOMPARE(TestFiles::read(engine.getArchiveFile(0)), first);
        QCOMPARE(TestFiles::read(engine.getArchiveFile(1)), second);
    }
    void unknownSizesAreTakenFromTheDownload()
    {
        FakeHttpServer server([](QTcpSocket &socket, const HttpExchange &request) {
            if (request.method == "HEAD")
                HttpExchange::respond(socket, 200, QByteArray(), false);
            else
                HttpExchange::respond(socket, 200, bytes(2000, 'z'));
        });
        QVERIFY(server.start());
        VeskUpdaterEngine engine;
        QVERIFY(prepare(engine, {update("p", "http://localhost/p.zip")}));
        EngineRecorder recorder(engine);
        QVERIFY(downloadToEnd(engine, recorder));
        QCOMPARE(recorder.events.last(), QStringLiteral("finished"));
        QCOMPARE(recorder.progress().last(), 100);
        QCOMPARE(TestFiles::read(EngineFixture::archiveOf(engine, QStringLiteral("p.zip"))).size(),
                 2000);
    }

    void refusedHeadStillDownloads_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("405 Method Not Allowed") << 405;
        QTest::newRow("501 Not Implemented") << 501;
    }

    void refusedHeadStillDownloads()
    {
        QFETCH(int, status);
        const QByteArray known = bytes(1000, 'k');
        const QByteArray refused = bytes(3000, 'r');
        FakeHttpServer server([&](QTcpSocket &socket, const HttpExchange &request) {
            const QByteArray body = request.path == "/known.zip" ? known : refused;
            if (request.method == "GET")
                HttpExchange::respond(socket, 200, body);
            else if (request.path == "/known.zip")
                HttpExchange::respondHead(socket, 200, body.size());
            else
                HttpExchange::respond(socket, status, "<html>no HEAD here</html>");
        });
        QVERIFY(server.start());
        VeskUpdaterEngine engine;
        QVERIFY(prepare(engine, {update("known", "http://localhost/known.zip"),
                                 update("refused", "http://localhost/refused.zip")}));
        QList<int> values;
        connect(&engine, &VeskUpdaterEngine::downloadProgress, this,
                [&values](int done) { values << done; });
        EngineRecorder recorder(engine);
        QVERIFY(downloadToEnd(engine, recorder));
        QCOMPARE(recorder.events.last(), QStringLiteral("finished"));
        QCOMPARE(TestFiles::read(EngineFixture::archiveOf(engine, QStringLiteral("refused.zip"))),
                 refused);
        for (int i = 1; i < values.size(); ++i)
            QVERIFY(values.at(i) >= values.at(i - 1));
        QCOMPARE(values.last(), 100);
    }

    // Package hosts commonly lay packages out in directories.
    void linkInSubDirectory()
    {
        const QByteArray body = bytes(500, 's');
        FakeHttpServer server(FakeHttpServer::serving({{"/updates/1.1/core.zip", body}}));
        QVERIFY(server.start());
        VeskUpdaterEngine engine;
        QVERIFY(prepare(engine, {update("core", "http://localhost/updates/1.1/core.zip")}));
        EngineRecorder recorder(engine);
        QVERIFY(downloadToEnd(engine, recorder));
        QCOMPARE(recorder.events.last(), QStringLiteral("finished"));
        QCOMPARE(TestFiles::read(
                     EngineFixture::archiveOf(engine, QStringLiteral("updates/1.1/core.zip"))),
                 body);
    }

    // More than 21 MB overflows 32-bit percentage arithmetic.
    void largeDownloadStaysWithinPercentages()
    {
        const QByteArray big = bytes(30 * 1024 * 1024, 'L');
        FakeHttpServer server(FakeHttpServer::serving({{"/big.zip", big}}));
        QVERIFY(server.start());
        VeskUpdaterEngine engine;
        QVERIFY(prepare(engine, {update("big", "http://localhost/big.zip")}));
        QList<int> values;
        connect(&engine, &VeskUpdaterEngine::downloadProgress, this,
                [&values](int done) { values << done; });
        QSignalSpy finished(&engine, &VeskUpdaterEngine::downloadFinished);
        engine.beginDownload();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
        QVERIFY(!values.isEmpty());
        for (int i = 0; i < values.size(); ++i) {
            QVERIFY(values.at(i) >= 0 && values.at(i) <= 100);
            QVERIFY(i == 0 || values.at(i) >= values.at(i - 1));
        }
        QCOMPARE(values.last(), 100);
        QCOMPARE(QFileInfo(EngineFixture::archiveOf(engine, QStringLiteral("big.zip"))).size(),
                 qint64(big.size()));
    }

    void errorStatusFailsTheDownload_data()
    {
        QTest::addColumn<QByteArray>("failingMethod");
        QTest::addColumn<int>("status");
        QTest::newRow("HEAD 404") << QByteArray("HEAD") << 404;
        QTest::newRow("GET 404") << QByteArray("GET") << 404;
        QTest::newRow("GET 500") << QByteArray("GET") << 500;
    }

    void errorStatusFailsTheDownload()
    {
        QFETCH(QByteArray, failingMethod);
        QFETCH(int, status);
        FakeHttpServer server([=](QTcpSocket &socket, const HttpExchange &request) {
            if (request.method == failingMethod)
                HttpExchange::respond(socket, status, "<html>error page</html>");
            else if (request.method == "HEAD")
                HttpExchange::respondHead(socket, 200, 100);
            else
                HttpExchange::respond(socket, 200, bytes(100, 'x'));
        });
        QVERIFY(server.start());
        VeskUpdaterEngine engine;
        QVERIFY(prepare(engine, {update("p", "http://localhost/p.zip")}));
        engine.setDownloadPolicy(quickRetries());
        EngineRecorder recorder(engine);
        QVERIFY(downloadToEnd(engine, recorder));
        QCOMPARE(recorder.events.filter(QStringLiteral("error ")).size(), 1);
        QVERIFY2(recorder.events.last().contains(QString::number(status)),
                 qPrintable(recorder.events.last()));
        QVERIFY(!recorder.events.contains(QStringLiteral("finished")));
        QVERIFY(!QFile::exists(EngineFixture::archiveOf(engine, QStringLiteral("p.zip"))));
    }

    void connectionLostMidBody()
    {
        FakeHttpServer server([](QTcpSocket &socket, const HttpExchange &request) {
            if (request.method == "HEAD") {
                HttpExchange::respondHead(socket, 200, 10000);
                return;
            }
            HttpExchange::respondHead(socket, 200, 10000);
            socket.write(bytes(3000, 'x'));
            socket.waitForBytesWritten(1000);
            socket.abort();
        });
        QVERIFY(server.start());
        VeskUpdaterEngine engine;
        QVERIFY(prepare(engine, {update("p", "http://localhost/p.zip"),
                                 update("q", "http://localhost/q.zip")}));
        engine.setDownloadPolicy(quickRetries());
        EngineRecorder recorder(engine);
        QVERIFY(downloadToEnd(engine, recorder));
        QVERIFY2(recorder.events.last().startsWith(
                     QStringLiteral("error http://localhost/p.zip could not be downloaded after 5 "
                                    "attempts: ")),
                 qPrintable(recorder.events.last()));
        QVERIFY(!recorder.events.contains(QStringLiteral("file q")));
        // Two HEADs; the first GET gets further than any before, then five in a row get nothing
        // new: the server starts again every time, having no ETag to resume by.
        QCOMPARE(server.requests().size(), 2 + 1 + 5);
        QVERIFY(!QFile::exists(EngineFixture::archiveOf(engine, QStringLiteral("p.zip"))));
    }

    // Bad networks and bad servers: what the download does about each, and with how many GETs.
    void flakyConnections_data()
    {
        using Server = ScriptedPackageServer;
        QTest::addColumn<QList<Server::Step>>("script");
        QTest::addColumn<QString>("ending");   // "complete", or the start of the error
        QTest::addColumn<QStringList>("gets"); // per GET: its range and the answer's status
        auto changed = [](Server::Step step) {
            step.newVersion = true;
            return step;
        };
        const QString manyAttempts =
            QStringLiteral("http://localhost/p.zip could not be downloaded after 5 attempts: ");
        QTest::newRow("dropped, resumed")
            << QList<Server::Step>{Server::cutAfter(3000)} << QStringLiteral("complete")
            << QStringList{QStringLiteral("- 200"), QStringLiteral("bytes=3000- 206")};
        QTest::newRow("fewer bytes than announced, resumed")
            << QList<Server::Step>{Server::cutAfter(3000, false)} << QStringLiteral("complete")
            << QStringList{QStringLiteral("- 200"), QStringLiteral("bytes=3000- 206")};
        QTest::newRow("stalled, resumed")
            << QList<Server::Step>{Server::stall(5000)} << QStringLiteral("complete")
            << QStringList{QStringLiteral("- 200"), QStringLiteral("bytes=5000- 206")};
        QTest::newRow("server error, tried again")
            << QList<Server::Step>{Server::status(503), Server::status(500)}
            << QStringLiteral("complete")
            << QStringList{QStringLiteral("- 503"), QStringLiteral("- 500"),
                           QStringLiteral("- 200")};
        QTest::newRow("408 and 429 are tried again")
            << QList<Server::Step>{Server::status(408), Server::status(429)}
            << QStringLiteral("complete")
            << QStringList{QStringLiteral("- 408"), QStringLiteral("- 429"),
                           QStringLiteral("- 200")};
        QTest::newRow("range ignored, started again")
            << QList<Server::Step>{Server::cutAfter(3000), {Server::Step::IgnoreRange}}
            << QStringLiteral("complete")
            << QStringList{QStringLiteral("- 200"), QStringLiteral("bytes=3000- 200")};
        QTest::newRow("file changed, started again")
            << QList<Server::Step>{Server::cutAfter(3000), changed(Server::serve())}
            << QStringLiteral("complete")
            << QStringList{QStringLiteral("- 200"), QStringLiteral("bytes=3000- 200")};
        // A server or proxy that does not look at If-Range: the rest of another file.
        QTest::newRow("206 for a changed file, started again")
            << QList<Server::Step>{Server::cutAfter(3000), changed(Server::rangeWithoutIfRange())}
            << QStringLiteral("complete")
            << QStringList{QStringLiteral("- 200"), QStringLiteral("bytes=3000- 206"),
                           QStringLiteral("- 200")};
        QTest::newRow("416, started again once")
            << QList<Server::Step>{Server::cutAfter(3000), Server::status(416)}
            << QStringLiteral("complete")
            << QStringList{QStringLiteral("- 200"), QStringLiteral("bytes=3000- 416"),
                           QStringLiteral("- 200")};
        QTest::newRow("file changed twice")
            << QList<Server::Step>{Server::cutAfter(3000), changed(Server::cutAfter(3000)),
                                   changed(Server::serve())}
            << QStringLiteral("The package http://localhost/p.zip changed on the server")
            << QStringList{QStringLiteral("- 200"), QStringLiteral("bytes=3000- 200"),
                           QStringLiteral("bytes=3000- 200")};
        QTest::newRow("every attempt fails")
            << QList<Server::Step>{Server::status(503), Server::status(503), Server::status(503),
                                   Server::status(503), Server::status(503)}
            << manyAttempts + QStringLiteral("The server answered 503")
            << QStringList{QStringLiteral("- 503"), QStringLiteral("- 503"),
                           QStringLiteral("- 503"), QStringLiteral("- 503"),
                           QStringLiteral("- 503")};
        // Attempts that bring bytes do not count against the bound.
        QTest::newRow("ended early every time, but every time with more")
            << QList<Server::Step>{Server::cutAfter(100, false), Server::cutAfter(100, false),
                                   Server::cutAfter(100, false), Server::cutAfter(100, false),
                                   Server::cutAfter(100, false), Server::cutAfter(100, false)}
            << QStringLiteral("complete")
            << QStringList{QStringLiteral("- 200"),          QStringLiteral("bytes=100- 206"),
                           QStringLiteral("bytes=200- 206"), QStringLiteral("bytes=300- 206"),
                           QStringLiteral("bytes=400- 206"), QStringLiteral("bytes=500- 206"),
                           QStringLiteral("bytes=600- 206")};
        QTest::newRow("ended early, then nothing more")
            << QList<Server::Step>{Server::cutAfter(100, false), Server::status(500),
                                   Server::status(502),          Server::status(500),
                                   Server::status(503),          Server::status(504)}
            << manyAttempts
            << QStringList{QStringLiteral("- 200"),          QStringLiteral("bytes=100- 500"),
                           QStringLiteral("bytes=100- 502"), QStringLiteral("bytes=100- 500"),
                           QStringLiteral("bytes=100- 503"), QStringLiteral("bytes=100- 504")};
        QTest::newRow("404 is not tried again")
            << QList<Server::Step>{Server::status(404)} << QStringLiteral("The server answered 404")
            << QStringList{QStringLiteral("- 404")};
        Server::Step more;
        more.extra = 100;
        QTest::newRow("more bytes than the file has")
            << QList<Server::Step>{Server::cutAfter(3000), more}
            << QStringLiteral("The server sent more than the 20000 bytes it announced")
            << QStringList{QStringLiteral("- 200"), QStringLiteral("bytes=3000- 206")};
    }

    void flakyConnections()
    {
        QFETCH(QList<ScriptedPackageServer::Step>, script);
        QFETCH(QString, ending);
        QFETCH(QStringList, gets);
        ScriptedPackageServer server(varied(20000), script);
        QVERIFY(server.start());
        VeskUpdaterEngine engine;
        QVERIFY(prepare(engine, {update("p", "http://localhost/p.zip")}));
        engine.setDownloadPolicy(quickRetries());
        EngineRecorder recorder(engine);
        QVERIFY(downloadToEnd(engine, recorder));
        const QString archive = EngineFixture::archiveOf(engine, QStringLiteral("p.zip"));
        if (ending == QLatin1String("complete")) {
            QCOMPARE(recorder.events.last(), QStringLiteral("finished"));
            QCOMPARE(TestFiles::read(archive), server.current());
            QCOMPARE(recorder.progress().last(), 100);
        } else {
            QVERIFY2(recorder.events.last().startsWith(QStringLiteral("error ") + ending),
                     qPrintable(recorder.events.last() + QLatin1Char(' ') +
                                QString::number(server.answers().size())));
            QVERIFY(!QFile::exists(archive));
        }
        QCOMPARE(server.answers(), gets);
        // The bar never moves backwards, whatever started again.
        int last = 0;
        for (int progress : recorder.progress()) {
            QVERIFY(progress >= last);
            last = progress;
        }
    }

    // The hash that the signature is checked against covers the bytes of the stored file alone,
    // whether the download resumed or started over.
    void hashCoversTheStoredFile_data()
    {
        using Server = ScriptedPackageServer;
        QTest::addColumn<QList<Server::Step>>("script");
        QTest::addColumn<QStringList>("gets");
        auto changed = [](Server::Step step) {
            step.newVersion = true;
            return step;
        };
        QTest::newRow("resumed") << QList<Server::Step>{Server::cutAfter(3000)}
                                 << QStringList{QStringLiteral("- 200"),
                                                QStringLiteral("bytes=3000- 206")};
        QTest::newRow("range ignored")
            << QList<Server::Step>{Server::cutAfter(3000), {Server::Step::IgnoreRange}}
            << QStringList{QStringLiteral("- 200"), QStringLiteral("bytes=3000- 200")};
        QTest::newRow("file changed")
            << QList<Server::Step>{Server::cutAfter(3000), changed(Server::serve())}
            << QStringList{QStringLiteral("- 200"), QStringLiteral("bytes=3000- 200")};
        QTest::newRow("206 for a changed file")
            << QList<Server::Step>{Server::cutAfter(3000), changed(Server::rangeWithoutIfRange())}
            << QStringList{QStringLiteral("- 200"), QStringLiteral("bytes=3000- 206"),
                           QStringLiteral("- 200")};
        QTest::newRow("416") << QList<Server::Step>{Server::cutAfter(3000), Server::status(416)}
                             << QStringList{QStringLiteral("- 200"),
                                            QStringLiteral("bytes=3000- 416"),
                                            QStringLiteral("- 200")};
    }

    void hashCoversTheStoredFile()
    {
        QFETCH(QList<ScriptedPackageServer::Step>, script);
        QFETCH(QStringList, gets);
        ScriptedPackageServer server(varied(20000), script);
        QVERIFY(server.start());
        QTemporaryDir downloads;
        const QString stored = downloads.filePath(QStringLiteral("p.zip"));
        QNetworkAccessManager network;
        PackageDownload download(network, QUrl(QStringLiteral("http://localhost/p.zip")), stored);
        download.setPolicy(quickRetries());
        QSignalSpy finished(&download, &PackageDownload::finished);
        QSignalSpy failed(&download, &PackageDownload::failed);
        download.start();
        QTRY_VERIFY_WITH_TIMEOUT(finished.count() + failed.count() > 0, 20000);
        QVERIFY2(failed.isEmpty(), qPrintable(failed.value(0).value(0).toString()));
        QCOMPARE(server.answers(), gets);
        QCOMPARE(TestFiles::read(stored), server.current());
        QCOMPARE(download.hash().size(), Blake2bHash::Size);
        QCOMPARE(download.hash(), Blake2bHash::ofFile(stored));
    }

    void cancelDuringRetryWaitStopsAtOnce()
    {
        ScriptedPackageServer server(QByteArray(1000, 'c'), {ScriptedPackageServer::status(503)});
        QVERIFY(server.start());
        VeskUpdaterEngine engine;
        QVERIFY(prepare(engine, {update("p", "http://localhost/p.zip")}));
        PackageDownload::Policy policy = quickRetries();
        policy.retryWaitsMs = {300, 300, 300, 300};
        engine.setDownloadPolicy(policy);
        EngineRecorder recorder(engine);
        engine.beginDownload();
        QTRY_COMPARE(server.answers().size(), 1);
        engine.abortDownload();
        QTest::qWait(600); // longer than the wait: a second GET would have come by now
        QCOMPARE(server.answers().size(), 1);
        QVERIFY(recorder.events.filter(QStringLiteral("error")).isEmpty());
        QVERIFY(!QFile::exists(EngineFixture::archiveOf(engine, QStringLiteral("p.zip"))));
    }

    void cancelDuringGetReportsNothing()
    {
        std::atomic<bool> peerClosed{false};
        FakeHttpServer server(FakeHttpServer::stalling(peerClosed));
        QVERIFY(server.start());
        VeskUpdaterEngine engine;
        QVERIFY(prepare(engine, {update("p", "http://localhost/p.zip")}));
        EngineRecorder recorder(engine);
        connect(&engine, &VeskUpdaterEngine::downloadProgress, &engine,
                &VeskUpdaterEngine::abortDownload);
        engine.beginDownload();
        QTRY_VERIFY_WITH_TIMEOUT(peerClosed.load(), 20000);
        QVERIFY(recorder.events.filter(QStringLiteral("error")).isEmpty());
        QVERIFY(!recorder.events.contains(QStringLiteral("finished")));
        QVERIFY(!QFile::exists(EngineFixture::archiveOf(engine, QStringLiteral("p.zip"))));
    }

    void noServerReportsQtsError()
    {
        VeskUpdaterEngine engine;
        QVERIFY(prepare(engine, {update("p", "http://localhost/p.zip")}));
        EngineRecorder recorder(engine);
        QVERIFY(downloadToEnd(engine, recorder));
        QCOMPARE(recorder.events, QStringList{QStringLiteral("error Connection refused")});
    }

    // The sizes that HEAD announced are weighed against the room there is before anything is
    // asked for or written.
    void tooLittleRoomIsToldBeforeDownloading()
    {
        if (QStorageInfo(sandbox.temp()).bytesTotal() > 64 * 1024 * 1024)
            QSKIP("needs TMPDIR on a small file system (tst_download_fulldisk)");
        FakeHttpServer server(FakeHttpServer::serving({{"/p.zip", bytes(8 * 1024 * 1024, 'f')}}));
        QVERIFY(server.start());
        VeskUpdaterEngine engine;
        QVERIFY(prepare(engine, {update("p", "http://localhost/p.zip")}));
        EngineRecorder recorder(engine);
        QVERIFY(downloadToEnd(engine, recorder));
        QVERIFY2(recorder.events.last().startsWith(
                     QStringLiteral("error There is not enough free space in ") +
                     QDir::cleanPath(engine.getDownloadDir()) + QLatin1String(": 8")),
                 qPrintable(recorder.events.last()));
        QCOMPARE(server.requests().size(), 1);
        QVERIFY(QDir(engine.getDownloadDir()).isEmpty());
    }

    // A server whose HEAD tells less than its GET brings: the disk fills during the download.
    void fullDiskIsReported()
    {
        if (QStorageInfo(sandbox.temp()).bytesTotal() > 64 * 1024 * 1024)
            QSKIP("needs TMPDIR on a small file system (tst_download_fulldisk)");
        FakeHttpServer server([](QTcpSocket &socket, const HttpExchange &request) {
            if (request.method == "HEAD")
                HttpExchange::respondHead(socket, 200, 1000);
            else
                HttpExchange::respond(socket, 200, bytes(8 * 1024 * 1024, 'f'));
        });
        QVERIFY(server.start());
        VeskUpdaterEngine engine;
        QVERIFY(prepare(engine, {update("p", "http://localhost/p.zip")}));
        EngineRecorder recorder(engine);
        QVERIFY(downloadToEnd(engine, recorder));
        QCOMPARE(recorder.events.last(), QStringLiteral("error No space left on device"));
        QVERIFY(!QFile::exists(EngineFixture::archiveOf(engine, QStringLiteral("p.zip"))));
    }

    void linkOutsideDownloadDirectoryIsRefused_data()
    {
        QTest::addColumn<QByteArray>("link");
        QTest::newRow("dot dot") << QByteArray("http://localhost/../escape.zip");
        QTest::newRow("encoded dot dot") << QByteArray("http://localhost/%2E%2E/%2e%2e/escape.zip");
        QTest::newRow("no file name") << QByteArray("http://localhost/");
        QTest::newRow("no path") << QByteArray("http://localhost");
    }

    void linkOutsideDownloadDirectoryIsRefused()
    {
        QFETCH(QByteArray, link);
        FakeHttpServer server(FakeHttpServer::serving({}));
        QVERIFY(server.start());
        VeskUpdaterEngine engine;
        QVERIFY(
            prepare(engine, {update("good", "http://localhost/good.zip"), update("evil", link)}));
        EngineRecorder recorder(engine);
        engine.beginDownload();
        QCOMPARE(recorder.events.size(), 1);
        QVERIFY(recorder.events.first().startsWith(QStringLiteral("error ")));
        // Nothing to await: the refusal comes before any request could be made.
        QTest::qWait(100);
        QCOMPARE(server.connections(), 0);
        QVERIFY(!QFile::exists(sandbox.temp() + QLatin1String("/escape.zip")));
    }
};

QTEST_MAIN(TestDownload)
#include "tst_download.moc"
