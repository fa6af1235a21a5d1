#include "EngineFixture.h"
#include "EngineRecorder.h"
#include "FakeHttpServer.h"
#include "FakeUpdateServer.h"
#include "LatencyRelay.h"
#include "PackageHost.h"
#include "Sandbox.h"
#include "ScriptedPackageServer.h"
#include "TestFiles.h"
#include "TestSigningKey.h"

#include "Blake2bHash.h"
#include "DownloadMeter.h"
#include "DownloadRun.h"
#include "PackageDownload.h"
#include "VeskUpdaterEngine.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStorageInfo>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>

namespace {

// Uniform filler, for tests where only sizes and counts matter and not which byte sits where.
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

// Packages p1.zip ... pN.zip, each of its own bytes, and a signature file beside each.
QMap<QByteArray, QByteArray> packageFiles(int count, int size)
{
    QMap<QByteArray, QByteArray> files;
    for (int i = 1; i <= count; ++i) {
        const QByteArray path = "/p" + QByteArray::number(i) + ".zip";
        QByteArray body = varied(size);
        // Overwrites the first four bytes with 1000 + i, for example "1003" for p3. Packages of
        // equal size then still differ, and for the counts used here the number has four digits,
        // so the size stays as given.
        body.replace(0, 4, QByteArray::number(1000 + i));
        files.insert(path, body);
        // The signature body is plain text naming the path; storedExactly only checks that it
        // arrives byte for byte.
        files.insert(path + ".minisig", "signature of " + path);
    }
    return files;
}

// Files below a directory, however deep.
QStringList filesBelow(const QString &dir)
{
    QStringList found;
    // Hidden and System are included so that a dot file or special file is not missed when a test
    // asserts that a directory holds nothing.
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        found.append(it.next());
    return found;
}

} // namespace

// Runs in a private network namespace: ports 443 and 80 on the loopback addresses are ours.
class TestDownload : public QObject
{
    Q_OBJECT

private:
    // Gives each test its paths: the app directories used by prepare() and prepareRelayed(), and
    // the temp directory the disk-space tests measure.
    Sandbox sandbox;
    // Key whose public key file prepareRelayed installs as update-keys/publisher.pub in its app
    // directory.
    TestSigningKey publisher;

    // One way; a round trip through the relay takes twice as long.
    static constexpr int RelayDelayMs = 25;

    // An engine whose packages come signed, as they do for users, from 127.0.0.2, where the
    // latency relay passes them on from the host.
    bool prepareRelayed(VeskUpdaterEngine &engine, int count)
    {
        // Kept apart from the "app" directory that prepare() uses.
        const QString appDir = sandbox.path(QStringLiteral("signed-app"));
        // A failed key write fails the whole preparation, and so the calling test's QVERIFY.
        if (!TestFiles::write(appDir + QLatin1String("/update-keys/publisher.pub"),
                              publisher.publicKeyFile()))
            return false;
        QList<QByteArray> requests;
        for (int i = 1; i <= count; ++i)
            requests.append(update("p" + QByteArray::number(i),
                                   "http://127.0.0.2/p" + QByteArray::number(i) + ".zip"));
        return EngineFixture::checkUpdates(engine, appDir, requests);
    }

    // The relay in front of the host; none when it did not start.
    static std::unique_ptr<LatencyRelay> relayTo(const PackageHost &host)
    {
        auto relay = std::make_unique<LatencyRelay>(QStringLiteral("127.0.0.2:80"),
                                                    QStringLiteral("127.0.0.1:%1").arg(host.port()),
                                                    RelayDelayMs);
        // A relay that fails to start yields nullptr, which every caller checks with
        // QVERIFY(relay) before downloading.
        return relay->start() ? std::move(relay) : nullptr;
    }

    // Every package and its signature stored exactly as served.
    static bool storedExactly(const VeskUpdaterEngine &engine,
                              const QMap<QByteArray, QByteArray> &files)
    {
        // Assumes the engine keeps updates in the order prepareRelayed gave them, so that index i
        // is /p(i + 1).zip.
        for (int i = 0; i < engine.getUpdates().size(); ++i) {
            const QByteArray path = "/p" + QByteArray::number(i + 1) + ".zip";
            const QString archive = engine.getArchiveFile(i);
            // Compares the archive and the .minisig beside it; the first mismatch is logged and
            // ends the check.
            if (TestFiles::read(archive) != files.value(path) ||
                TestFiles::read(archive + QLatin1String(".minisig")) !=
                    files.value(path + ".minisig")) {
                qWarning("%s is not as served", path.constData());
                return false;
            }
        }
        return true;
    }

    // Returns the first line at or after from that contains request, or -1. Unlike
    // QStringList::indexOf, it matches part of a line, because log lines carry more than the
    // request.
    static int indexOf(const QStringList &log, const QString &request, int from = 0)
    {
        for (int i = from; i < log.size(); ++i) {
            if (log.at(i).contains(request))
                return i;
        }
        return -1;
    }

    // Checks updates with the shared "app" sandbox directory, with no publisher key installed
    // there by this file.
    bool prepare(VeskUpdaterEngine &engine, const QList<QByteArray> &requests)
    {
        return EngineFixture::checkUpdates(engine, sandbox.path(QStringLiteral("app")), requests);
    }

    // Runs the whole download; false when it neither finished nor failed in time.
    static bool downloadToEnd(VeskUpdaterEngine &engine, const EngineRecorder &recorder)
    {
        engine.beginDownload();
        // Waits up to 20 s. recorder.ended() covers both finishing and failing, so callers tell
        // the two apart by the last recorded event.
        return QTest::qWaitFor([&recorder] { return recorder.ended(); }, 20000);
    }

    static PackageDownload::Policy quickRetries()
    {
        PackageDownload::Policy policy;
        // A transfer that stays silent for 300 ms is cut, which keeps the stall cases in
        // flakyConnections short.
        policy.stallMs = 300;
        // Four waits between five attempts, the count that the "after 5 attempts" errors below
        // expect. The waits double each time: 10 + 20 + 40 + 80 = 150 ms at most.
        policy.retryWaitsMs = {10, 20, 40, 80};
        return policy;
    }

    static QByteArray update(const QByteArray &name, const QByteArray &link)
    {
        // Every update here is of type "plugin"; only the name and the link vary.
        return FakeUpdateServer::update(name, "plugin", link);
    }

private slots:
    void twoPackagesOnTwoHosts_data()
    {
        // How many packages the engine may fetch at once, passed to setParallelDownloads.
        QTest::addColumn<int>("parallel");
        QTest::newRow("one at a time") << 1;
        QTest::newRow("four at once") << 4;
    }

    void twoPackagesOnTwoHosts()
    {
        QFETCH(int, parallel);
        const QByteArray first = bytes(1000, 'a');
        const QByteArray second = bytes(3000, 'b');
        FakeHttpServer one(FakeHttpServer::serving({{"/first.zip", first}}));
        // The second host has its own loopback address, so each server sees only the requests for
        // its own package.
        FakeHttpServer two(FakeHttpServer::serving({{"/second.zip", second}}),
                           QHostAddress(QStringLiteral("127.0.0.2")));
        QVERIFY(one.start() && two.start());
        VeskUpdaterEngine engine;
        // A port, a query and an https scheme in the link change nothing: port 80, plain HTTP.
        QVERIFY(prepare(engine, {update("first", "http://localhost:8080/first.zip?session=1"),
                                 update("second", "https://127.0.0.2/second.zip#top")}));
        engine.setParallelDownloads(parallel);
        EngineRecorder recorder(engine);
        QVERIFY(downloadToEnd(engine, recorder));

        const QStringList &events = recorder.events;
        // The first package's name comes before any progress is reported.
        QCOMPARE(events.first(), QStringLiteral("file first"));
        const int secondFile = events.indexOf(QStringLiteral("file second"));
        if (parallel == 1) {
            QVERIFY(secondFile > 1);
            // The first package is 1000 of the 4000 bytes in all, which is 25 %. When packages are
            // fetched one at a time, that is the last progress reported before the second name.
            QCOMPARE(events.at(secondFile - 1), QStringLiteral("progress 25"));
        } else {
            // The second is named only if it is still arriving when the first is in.
            QVERIFY(secondFile == -1 || secondFile > 1);
        }
        // Progress ends at 100, and exactly one "finished" comes last: nothing is reported after
        // the end.
        QCOMPARE(recorder.progress().last(), 100);
        QCOMPARE(events.last(), QStringLiteral("finished"));
        QCOMPARE(events.count(QStringLiteral("finished")), 1);

        // Reduces each request to its method, path and Host header, so the check below covers both
        // the order and the port.
        const QStringList oneSaw = [&] {
            QStringList seen;
            for (const HttpExchange &r : one.requests())
                seen << QString::fromLatin1(r.method + ' ' + r.path + ' ' + r.headers["host"]);
            return seen;
        }();
        // HEAD comes before GET: the size is asked for before the body, and the Host header
        // carries port 80.
        QCOMPARE(oneSaw, (QStringList{QStringLiteral("HEAD /first.zip localhost:80"),
                                      QStringLiteral("GET /first.zip localhost:80")}));
        // The second host also sees exactly two requests, HEAD first and then the GET for the path
        // alone.
        QCOMPARE(two.requests().size(), 2);
        QCOMPARE(two.requests().at(0).method, QByteArray("HEAD"));
        QCOMPARE(two.requests().at(1).path, QByteArray("/second.zip"));
        QCOMPARE(two.requests().at(1).headers["host"], QByteArray("127.0.0.2:80"));

        // archiveOf maps the path in a link to the file stored for it in the engine's download
        // directory.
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
        // Both links end in core.zip. Without separate paths, the second download would overwrite
        // the first and one of the comparisons below would fail.
        QVERIFY(engine.getArchiveFile(0) != engine.getArchiveFile(1));
        QCOMPARE(TestFiles::read(engine.getArchiveFile(0)), first);
        QCOMPARE(TestFiles::read(engine.getArchiveFile(1)), second);
    }
    void unknownSizesAreTakenFromTheDownload()
    {
        // HEAD tells no size here. Only the GET brings the 2000 bytes, so the total becomes known
        // during the download.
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
        // The bar reaches 100 even though the total was unknown when the run began.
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
        // known.zip answers HEAD with its size. refused.zip answers HEAD with the row's status and
        // an HTML page, which must not be taken as the package.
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
        // The bar does not move backwards when refused.zip's 3000 bytes become known only from its
        // GET and the total grows from 1000 to 4000.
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
        // The stored file keeps the link's directories, updates/1.1/, below the download
        // directory.
        QCOMPARE(TestFiles::read(
                     EngineFixture::archiveOf(engine, QStringLiteral("updates/1.1/core.zip"))),
                 body);
    }

    // More than 21 MB overflows 32-bit percentage arithmetic.
    void largeDownloadStaysWithinPercentages()
    {
        // 30 MiB is 31457280 bytes. Times 100 that gives 3145728000, more than INT_MAX
        // (2147483647). The 21 MB bound above is 2147483647 / 100, about 21474836 bytes.
        const QByteArray big = bytes(30 * 1024 * 1024, 'L');
        FakeHttpServer server(FakeHttpServer::serving({{"/big.zip", big}}));
        QVERIFY(server.start());
        VeskUpdaterEngine engine;
        QVERIFY(prepare(engine, {update("big", "http://localhost/big.zip")}));
        QList<int> values;
        connect(&engine, &VeskUpdaterEngine::downloadProgress, this,
                [&values](int done) { values << done; });
        // Waited for directly with a 30 s limit, longer than downloadToEnd's 20 s.
        QSignalSpy finished(&engine, &VeskUpdaterEngine::downloadFinished);
        engine.beginDownload();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
        QVERIFY(!values.isEmpty());
        for (int i = 0; i < values.size(); ++i) {
            // Every value lies within 0 to 100 and none is smaller than the one before.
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
        // Only requests with the row's method get the error status. The other method answers
        // normally, with a size of 100 or 100 bytes.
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
        // Short waits between attempts, so a retried 500 still ends well inside the 20 s limit.
        engine.setDownloadPolicy(quickRetries());
        EngineRecorder recorder(engine);
        QVERIFY(downloadToEnd(engine, recorder));
        // Exactly one error, whichever method failed and however many attempts were made.
        QCOMPARE(recorder.events.filter(QStringLiteral("error ")).size(), 1);
        QVERIFY2(recorder.events.last().contains(QString::number(status)),
                 qPrintable(recorder.events.last()));
        QVERIFY(!recorder.events.contains(QStringLiteral("finished")));
        // A failed package leaves no archive.
        QVERIFY(!QFile::exists(EngineFixture::archiveOf(engine, QStringLiteral("p.zip"))));
    }

    // The package that fails stops the run with its own error, and no file of the run stays,
    // not even of a package that arrived whole meanwhile.
    void connectionLostMidBody()
    {
        // HEAD always announces 10000 bytes. q.zip's GET sends all of them; any other GET
        // announces 10000, sends 3000 and aborts.
        FakeHttpServer server([](QTcpSocket &socket, const HttpExchange &request) {
            if (request.method == "HEAD") {
                HttpExchange::respondHead(socket, 200, 10000);
                return;
            }
            if (request.path == "/q.zip") {
                HttpExchange::respond(socket, 200, bytes(10000, 'q'));
                return;
            }
            // Headers only, announcing 10000; the body that follows is the 3000 bytes written
            // before the abort.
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
        // q came meanwhile, but p, the earlier, was the one shown all along.
        QVERIFY(!recorder.events.contains(QStringLiteral("file q")));
        // Two HEADs and q's GET; p's first GET gets further than any before, then five in a
        // row get nothing new: the server starts again every time, having no ETag to resume by.
        QCOMPARE(server.requests().size(), 2 + 1 + 1 + 5);
        QVERIFY(!QFile::exists(EngineFixture::archiveOf(engine, QStringLiteral("p.zip"))));
        // q.zip arrived whole, but its archive is removed when p.zip fails the run.
        QVERIFY(!QFile::exists(EngineFixture::archiveOf(engine, QStringLiteral("q.zip"))));
    }

    // Bad networks and bad servers: what the download does about each, and with how many GETs.
    void flakyConnections_data()
    {
        using Server = ScriptedPackageServer;
        QTest::addColumn<QList<Server::Step>>("script");
        QTest::addColumn<QString>("ending");   // "complete", or the start of the error
        QTest::addColumn<QStringList>("gets"); // per GET: its range and the answer's status
        // Marks a step as serving a new version of the file, so a resume must not join bytes of
        // the old and the new version.
        auto changed = [](Server::Step step) {
            step.newVersion = true;
            return step;
        };
        const QString manyAttempts =
            QStringLiteral("http://localhost/p.zip could not be downloaded after 5 attempts: ");
        // The cut at 3000 is resumed by asking from byte 3000, which the server answers with 206.
        QTest::newRow("dropped, resumed")
            << QList<Server::Step>{Server::cutAfter(3000)} << QStringLiteral("complete")
            << QStringList{QStringLiteral("- 200"), QStringLiteral("bytes=3000- 206")};
        QTest::newRow("fewer bytes than announced, resumed")
            << QList<Server::Step>{Server::cutAfter(3000, false)} << QStringLiteral("complete")
            << QStringList{QStringLiteral("- 200"), QStringLiteral("bytes=3000- 206")};
        // The server goes silent after 5000 bytes. The 300 ms stall limit cuts the transfer, and
        // it resumes from there.
        QTest::newRow("stalled, resumed")
            << QList<Server::Step>{Server::stall(5000)} << QStringLiteral("complete")
            << QStringList{QStringLiteral("- 200"), QStringLiteral("bytes=5000- 206")};
        // 503 and 500 count as passing troubles and are tried again.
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
        // IgnoreRange answers the range request with 200 and the whole file, so the 3000 bytes
        // already stored must be replaced and not appended to.
        QTest::newRow("range ignored, started again")
            << QList<Server::Step>{Server::cutAfter(3000), {Server::Step::IgnoreRange}}
            << QStringLiteral("complete")
            << QStringList{QStringLiteral("- 200"), QStringLiteral("bytes=3000- 200")};
        // A new version is served whole with 200, and the download starts over from it.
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
        // After a 416 for the range, the file is fetched whole exactly once more.
        QTest::newRow("416, started again once")
            << QList<Server::Step>{Server::cutAfter(3000), Server::status(416)}
            << QStringLiteral("complete")
            << QStringList{QStringLiteral("- 200"), QStringLiteral("bytes=3000- 416"),
                           QStringLiteral("- 200")};
        // The second change in a row ends the download with an error instead of starting over a
        // third time.
        QTest::newRow("file changed twice")
            << QList<Server::Step>{Server::cutAfter(3000), changed(Server::cutAfter(3000)),
                                   changed(Server::serve())}
            << QStringLiteral("The package http://localhost/p.zip changed on the server")
            << QStringList{QStringLiteral("- 200"), QStringLiteral("bytes=3000- 200"),
                           QStringLiteral("bytes=3000- 200")};
        // Five 503s use up all five attempts, and the error ends with the last answer's status.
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
        // The first GET brings 100 bytes and does not count. The five error answers after it are
        // the five attempts, each asking again from bytes=100-.
        QTest::newRow("ended early, then nothing more")
            << QList<Server::Step>{Server::cutAfter(100, false), Server::status(500),
                                   Server::status(502),          Server::status(500),
                                   Server::status(503),          Server::status(504)}
            << manyAttempts
            << QStringList{QStringLiteral("- 200"),          QStringLiteral("bytes=100- 500"),
                           QStringLiteral("bytes=100- 502"), QStringLiteral("bytes=100- 500"),
                           QStringLiteral("bytes=100- 503"), QStringLiteral("bytes=100- 504")};
        // 404 ends the download after a single GET; it is not tried again.
        QTest::newRow("404 is not tried again")
            << QList<Server::Step>{Server::status(404)} << QStringLiteral("The server answered 404")
            << QStringList{QStringLiteral("- 404")};
        // A step with extra = 100 makes the resumed answer overshoot the 20000 bytes announced for
        // the file.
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
        // Good packages from another host arrive at the same time.
        const QMap<QByteArray, QByteArray> others{
            {"/a.zip", bytes(30000, 'a')}, {"/b.zip", bytes(20000, 'b')}, {"/c.zip", varied(9000)}};
        FakeHttpServer good(FakeHttpServer::serving(others),
                            QHostAddress(QStringLiteral("127.0.0.2")));
        QVERIFY(good.start());
        VeskUpdaterEngine engine;
        QVERIFY(prepare(engine, {update("p", "http://localhost/p.zip"),
                                 update("a", "http://127.0.0.2/a.zip"),
                                 update("b", "http://127.0.0.2/b.zip"),
                                 update("c", "http://127.0.0.2/c.zip")}));
        engine.setDownloadPolicy(quickRetries());
        EngineRecorder recorder(engine);
        QVERIFY(downloadToEnd(engine, recorder));
        const QString archive = EngineFixture::archiveOf(engine, QStringLiteral("p.zip"));
        // A complete row is compared with server.current(), the version the server holds at the
        // end, so after a changed step that is the new version.
        if (ending == QLatin1String("complete")) {
            QCOMPARE(recorder.events.last(), QStringLiteral("finished"));
            QCOMPARE(TestFiles::read(archive), server.current());
            QCOMPARE(recorder.progress().last(), 100);
            for (auto other = others.begin(); other != others.end(); ++other)
                QCOMPARE(TestFiles::read(EngineFixture::archiveOf(
                             engine, QString::fromLatin1(other.key().mid(1)))),
                         other.value());
        } else {
            // On failure, the message shows the last event and how many answers the server gave.
            QVERIFY2(recorder.events.last().startsWith(QStringLiteral("error ") + ending),
                     qPrintable(recorder.events.last() + QLatin1Char(' ') +
                                QString::number(server.answers().size())));
            QCOMPARE(recorder.events.filter(QStringLiteral("error ")).size(), 1);
            // A failed run leaves no file of any package, including the good ones from the other
            // host.
            QVERIFY(!QFile::exists(archive));
            for (auto other = others.begin(); other != others.end(); ++other)
                QVERIFY(!QFile::exists(
                    EngineFixture::archiveOf(engine, QString::fromLatin1(other.key().mid(1)))));
        }
        // The exact sequence of GETs (range and status) is part of what each row checks.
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
        // A single transfer without the engine, writing into a temporary directory.
        PackageDownload download(network, QUrl(QStringLiteral("http://localhost/p.zip")), stored);
        download.setPolicy(quickRetries());
        QSignalSpy finished(&download, &PackageDownload::finished);
        QSignalSpy failed(&download, &PackageDownload::failed);
        download.start();
        QTRY_VERIFY_WITH_TIMEOUT(finished.count() + failed.count() > 0, 20000);
        // failed carries the error as its first argument, which is printed if the download failed.
        QVERIFY2(failed.isEmpty(), qPrintable(failed.value(0).value(0).toString()));
        QCOMPARE(server.answers(), gets);
        QCOMPARE(TestFiles::read(stored), server.current());
        // The hash must be a full Blake2b digest and equal a fresh hash of the stored file, so
        // bytes dropped on a restart must not be included in it.
        QCOMPARE(download.hash().size(), Blake2bHash::Size);
        QCOMPARE(download.hash(), Blake2bHash::ofFile(stored));
    }

    void cancelDuringRetryWaitStopsAtOnce()
    {
        // The server answers 503 once and would serve the file after that.
        ScriptedPackageServer server(QByteArray(1000, 'c'), {ScriptedPackageServer::status(503)});
        QVERIFY(server.start());
        VeskUpdaterEngine engine;
        QVERIFY(prepare(engine, {update("p", "http://localhost/p.zip")}));
        PackageDownload::Policy policy = quickRetries();
        // 300 ms waits leave time to cancel between the first 503 and the retry.
        policy.retryWaitsMs = {300, 300, 300, 300};
        engine.setDownloadPolicy(policy);
        EngineRecorder recorder(engine);
        engine.beginDownload();
        // Once the first 503 is in, the download is waiting to try again.
        QTRY_COMPARE(server.answers().size(), 1);
        engine.abortDownload();
        QTest::qWait(600); // longer than the wait: a second GET would have come by now
        QCOMPARE(server.answers().size(), 1);
        // Cancelling reports no error and leaves no archive.
        QVERIFY(recorder.events.filter(QStringLiteral("error")).isEmpty());
        QVERIFY(!QFile::exists(EngineFixture::archiveOf(engine, QStringLiteral("p.zip"))));
    }

    void cancelDuringGetReportsNothing()
    {
        // Set by the stalling server once the client closes its connection.
        std::atomic<bool> peerClosed{false};
        FakeHttpServer server(FakeHttpServer::stalling(peerClosed));
        QVERIFY(server.start());
        VeskUpdaterEngine engine;
        QVERIFY(prepare(engine, {update("p", "http://localhost/p.zip")}));
        EngineRecorder recorder(engine);
        // Aborts on the first progress signal the engine emits.
        connect(&engine, &VeskUpdaterEngine::downloadProgress, &engine,
                &VeskUpdaterEngine::abortDownload);
        engine.beginDownload();
        // The server seeing the connection closed shows that the abort reached the socket.
        QTRY_VERIFY_WITH_TIMEOUT(peerClosed.load(), 20000);
        QVERIFY(recorder.events.filter(QStringLiteral("error")).isEmpty());
        QVERIFY(!recorder.events.contains(QStringLiteral("finished")));
        QVERIFY(!QFile::exists(EngineFixture::archiveOf(engine, QStringLiteral("p.zip"))));
    }

    void noServerReportsQtsError()
    {
        // No server is started, so the connection to port 80 on localhost is refused.
        VeskUpdaterEngine engine;
        QVERIFY(prepare(engine, {update("p", "http://localhost/p.zip")}));
        EngineRecorder recorder(engine);
        QVERIFY(downloadToEnd(engine, recorder));
        // The only event is Qt's own text for the refused connection: no name and no progress come
        // before it.
        QCOMPARE(recorder.events, QStringList{QStringLiteral("error Connection refused")});
    }

    // The sizes that HEAD announced are weighed against the room there is before anything is
    // asked for or written.
    void tooLittleRoomIsToldBeforeDownloading()
    {
        // Skipped unless the temp file system is 64 MiB or smaller; the skip message names the run
        // that provides such a file system.
        if (QStorageInfo(sandbox.temp()).bytesTotal() > 64 * 1024 * 1024)
            QSKIP("needs TMPDIR on a small file system (tst_download_fulldisk)");
        FakeHttpServer server(FakeHttpServer::serving({{"/p.zip", bytes(8 * 1024 * 1024, 'f')}}));
        QVERIFY(server.start());
        VeskUpdaterEngine engine;
        QVERIFY(prepare(engine, {update("p", "http://localhost/p.zip")}));
        EngineRecorder recorder(engine);
        QVERIFY(downloadToEnd(engine, recorder));
        // The message names the cleaned download directory, followed by the size needed, which
        // begins with 8 for the 8 MiB package.
        QVERIFY2(recorder.events.last().startsWith(
                     QStringLiteral("error There is not enough free space in ") +
                     QDir::cleanPath(engine.getDownloadDir()) + QLatin1String(": 8")),
                 qPrintable(recorder.events.last()));
        // Only the HEAD reached the server; no GET is made once the room falls short.
        QCOMPARE(server.requests().size(), 1);
        QVERIFY(QDir(engine.getDownloadDir()).isEmpty());
    }

    // A server whose HEAD tells less than its GET brings: the disk fills during the download.
    void fullDiskIsReported()
    {
        if (QStorageInfo(sandbox.temp()).bytesTotal() > 64 * 1024 * 1024)
            QSKIP("needs TMPDIR on a small file system (tst_download_fulldisk)");
        // HEAD announces only 1000 bytes, so the room check passes and the 8 MiB GET then fills
        // the disk.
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
        // The error is the system's own text for a write to a full device, and the partly written
        // archive is removed.
        QCOMPARE(recorder.events.last(), QStringLiteral("error No space left on device"));
        QVERIFY(!QFile::exists(EngineFixture::archiveOf(engine, QStringLiteral("p.zip"))));
    }

    // Through a 50 ms round trip: the requests of a run share a few kept-alive connections,
    // never more than the packages fetched at once.
    void connectionsAreReused()
    {
        // Twenty packages of 64 KiB each, every one with its signature beside it.
        const QMap<QByteArray, QByteArray> files = packageFiles(20, 64 * 1024);
        PackageHost host(files);
        QVERIFY(host.start());
        const std::unique_ptr<LatencyRelay> relay = relayTo(host);
        QVERIFY(relay);
        VeskUpdaterEngine engine;
        QVERIFY(prepareRelayed(engine, 20));
        EngineRecorder recorder(engine);
        QVERIFY(downloadToEnd(engine, recorder));
        QCOMPARE(recorder.events.last(), QStringLiteral("finished"));
        QVERIFY(storedExactly(engine, files));
        QVERIFY2(host.connections() <= DownloadRun::DefaultParallel,
                 qPrintable(QString::number(host.connections())));
        // Every size is asked for before the first package is.
        const QStringList log = host.log();
        // One HEAD for each package and two GETs for each, one for the package and one for its
        // signature.
        QCOMPARE(log.filter(QStringLiteral(" HEAD ")).size(), 20);
        QCOMPARE(log.filter(QStringLiteral(" GET ")).size(), 40);
        QVERIFY(log.lastIndexOf(QRegularExpression(QStringLiteral(" HEAD "))) <
                indexOf(log, QStringLiteral(" GET ")));
        // The names shown follow the order of installation.
        QStringList shown = recorder.events.filter(QRegularExpression(QStringLiteral("^file ")));
        QStringList sorted = shown;
        std::sort(sorted.begin(), sorted.end(), [](const QString &a, const QString &b) {
            // mid(6) skips "file p", so "file p12" sorts as 12. Sorting by number puts p10 after
            // p9, where a text sort would not.
            return a.mid(6).toInt() < b.mid(6).toInt();
        });
        QCOMPARE(shown, sorted);
        QCOMPARE(shown.first(), QStringLiteral("file p1"));
    }
    // A connection broken in the middle of the third package: the package resumes on a fresh
    // connection and the run completes with every file exact.
    void brokenConnectionIsRetried()
    {
        const QMap<QByteArray, QByteArray> files = packageFiles(6, 256 * 1024);
        PackageHost host(files);
        // Installs a Reset fault on /p3.zip at 100000 bytes; the checks below expect exactly one
        // further GET for it.
        host.setFault("/p3.zip", 1, {PackageHost::Fault::Reset, 100000});
        QVERIFY(host.start());
        const std::unique_ptr<LatencyRelay> relay = relayTo(host);
        QVERIFY(relay);
        VeskUpdaterEngine engine;
        QVERIFY(prepareRelayed(engine, 6));
        engine.setDownloadPolicy(quickRetries());
        EngineRecorder recorder(engine);
        QVERIFY(downloadToEnd(engine, recorder));
        QCOMPARE(recorder.events.last(), QStringLiteral("finished"));
        QVERIFY(storedExactly(engine, files));
        const QStringList third = host.requestsFor("GET", "/p3.zip");
        QCOMPARE(third.size(), 2);
        // The retry asks from a non-zero offset, so the bytes already received were kept.
        QVERIFY2(third.last().contains(QRegularExpression(QStringLiteral(" bytes=[1-9]\\d*-$"))),
                 qPrintable(third.last()));
        // The retry may need a connection, and so may a signature that waited behind the
        // dropped one.
        QVERIFY2(host.connections() <= DownloadRun::DefaultParallel + 2,
                 qPrintable(QString::number(host.connections())));
    }

    // The server's worker dies in the middle of a package, and every connection with it: the
    // package resumes at once, and so does its signature, whose request never got an answer.
    void everyConnectionBrokenResumesAtOnce()
    {
        const QMap<QByteArray, QByteArray> files = packageFiles(1, 256 * 1024);
        PackageHost host(files);
        host.setFault("/p1.zip", 1, {PackageHost::Fault::ResetAll, 100000});
        QVERIFY(host.start());
        const std::unique_ptr<LatencyRelay> relay = relayTo(host);
        QVERIFY(relay);
        VeskUpdaterEngine engine;
        QVERIFY(prepareRelayed(engine, 1));
        // Only the waits change, to 10 s each; everything else keeps the default policy.
        PackageDownload::Policy policy;
        policy.retryWaitsMs = {10000, 10000, 10000, 10000};
        engine.setDownloadPolicy(policy);
        EngineRecorder recorder(engine);
        engine.beginDownload();
        // Far less than the wait after an attempt that brought nothing.
        QTRY_VERIFY_WITH_TIMEOUT(recorder.ended(), 5000);
        QCOMPARE(recorder.events.last(), QStringLiteral("finished"));
        QVERIFY(storedExactly(engine, files));
    }

    // One of four transfers goes silent: it is cut at the stall limit and resumed, while the
    // other packages go on arriving.
    void stallIsCutWhileOthersGoOn()
    {
        const QMap<QByteArray, QByteArray> files = packageFiles(8, 256 * 1024);
        PackageHost host(files);
        // p2.zip goes silent after 50000 bytes, holding one transfer open while the others run.
        host.setFault("/p2.zip", 1, {PackageHost::Fault::Stall, 50000});
        QVERIFY(host.start());
        const std::unique_ptr<LatencyRelay> relay = relayTo(host);
        QVERIFY(relay);
        VeskUpdaterEngine engine;
        QVERIFY(prepareRelayed(engine, 8));
        PackageDownload::Policy policy = quickRetries();
        // The stall limit is raised from quickRetries' 300 ms to 1500 ms.
        policy.stallMs = 1500;
        engine.setDownloadPolicy(policy);
        EngineRecorder recorder(engine);
        QVERIFY(downloadToEnd(engine, recorder));
        QCOMPARE(recorder.events.last(), QStringLiteral("finished"));
        QVERIFY(storedExactly(engine, files));
        const QStringList log = host.log();
        const QStringList second = host.requestsFor("GET", "/p2.zip");
        QCOMPARE(second.size(), 2);
        // The second GET resumes at exactly the 50000 bytes that came before the stall.
        QVERIFY2(second.last().endsWith(QLatin1String(" bytes=50000-")), qPrintable(second.last()));
        // p5 can only start once a package started with p2 is in: it came during the stall.
        QVERIFY(indexOf(log, QStringLiteral(" GET /p5.zip ")) < log.indexOf(second.last()));
        // The retry may need a connection, and so may a signature that waited behind the
        // dropped one.
        QVERIFY2(host.connections() <= DownloadRun::DefaultParallel + 2,
                 qPrintable(QString::number(host.connections())));
    }

    // Cancel while four packages arrive: every transfer stops at once, no file stays, and the
    // server hears nothing more.
    void cancelDuringFourTransfers()
    {
        const QMap<QByteArray, QByteArray> files = packageFiles(6, 256 * 1024);
        PackageHost host(files);
        // The first four packages stall after 20000 bytes each, holding four transfers open.
        for (const QByteArray path : {"/p1.zip", "/p2.zip", "/p3.zip", "/p4.zip"})
            host.setFault(path, 1, {PackageHost::Fault::Stall, 20000});
        QVERIFY(host.start());
        const std::unique_ptr<LatencyRelay> relay = relayTo(host);
        QVERIFY(relay);
        VeskUpdaterEngine engine;
        QVERIFY(prepareRelayed(engine, 6));
        EngineRecorder recorder(engine);
        engine.beginDownload();
        // True once each of the first four archives holds at least 20000 bytes, so every transfer
        // is parked at its stall.
        const auto arriving = [&engine] {
            for (int i = 0; i < 4; ++i) {
                if (QFileInfo(engine.getArchiveFile(i)).size() < 20000)
                    return false;
            }
            return true;
        };
        QTRY_VERIFY_WITH_TIMEOUT(arriving(), 20000);
        engine.abortDownload();
        // Checked right after abortDownload returns: the files are already gone.
        QVERIFY(filesBelow(engine.getDownloadDir()).isEmpty());
        // Every connection to the host closes within 10 s of the cancel.
        QTRY_COMPARE_WITH_TIMEOUT(host.openConnections(), 0, 10000);
        const QStringList log = host.log();
        // Longer than a round trip and a retry's wait: a further request would be here by now.
        QTest::qWait(300);
        QCOMPARE(host.log(), log);
        QVERIFY(recorder.events.filter(QStringLiteral("error")).isEmpty());
        QVERIFY(!recorder.events.contains(QStringLiteral("finished")));
        QVERIFY(filesBelow(engine.getDownloadDir()).isEmpty());
    }

    // A package can come from another source when its first one fails: the source that
    // delivers is the one stored and counted, and the bar only moves forwards.
    void fallbackSourceTakesOver_data()
    {
        QTest::addColumn<QByteArray>("deltaHead");
        QTest::addColumn<QByteArray>("deltaGet");
        QTest::newRow("missing") << QByteArray("404") << QByteArray("404");
        QTest::newRow("sized, then missing") << QByteArray("200") << QByteArray("404");
        QTest::newRow("sized, then broken") << QByteArray("200") << QByteArray("cut");
    }

    void fallbackSourceTakesOver()
    {
        QFETCH(QByteArray, deltaHead);
        QFETCH(QByteArray, deltaGet);
        const QByteArray full = varied(50000);
        // full.zip always serves its 50000 bytes. delta.zip fails as the row says: 404 on HEAD;
        // 404 on GET after a sized HEAD; or, for "cut", a GET answered by headers announcing 5000
        // bytes and no body.
        FakeHttpServer server([&](QTcpSocket &socket, const HttpExchange &request) {
            if (request.path == "/full.zip" && request.method == "HEAD")
                HttpExchange::respondHead(socket, 200, full.size());
            else if (request.path == "/full.zip")
                HttpExchange::respond(socket, 200, full);
            else if (request.method == "HEAD" && deltaHead == "200")
                HttpExchange::respondHead(socket, 200, 5000);
            else if (request.method == "HEAD" || deltaGet == "404")
                HttpExchange::respond(socket, 404, "<html>no delta</html>");
            else
                HttpExchange::respondHead(socket, 200, 5000);
        });
        QVERIFY(server.start());
        QTemporaryDir dir;
        QNetworkAccessManager network;
        DownloadMeter meter;
        // Uses DownloadRun directly with its own meter. The package's sources are given in the
        // order they are to be tried: delta first, then full.
        DownloadRun run(network, dir.path(), meter);
        run.setPolicy(quickRetries());
        const QString delta = dir.filePath(QStringLiteral("1/delta.zip"));
        const QString stored = dir.filePath(QStringLiteral("1/full.zip"));
        run.add(QStringLiteral("p"),
                {{QUrl(QStringLiteral("http://localhost/delta.zip")), delta},
                 {QUrl(QStringLiteral("http://localhost/full.zip")), stored}},
                false);
        QList<int> progress;
        connect(&run, &DownloadRun::progress, this, [&progress](int done) { progress << done; });
        QSignalSpy finished(&run, &DownloadRun::finished);
        QSignalSpy failed(&run, &DownloadRun::failed);
        run.start();
        QTRY_VERIFY_WITH_TIMEOUT(finished.count() + failed.count() > 0, 20000);
        QVERIFY2(failed.isEmpty(), qPrintable(failed.value(0).value(0).toString()));
        // Source 1 is full.zip, the second in the list.
        QCOMPARE(run.transfer(0).sourceIndex(), 1);
        QCOMPARE(TestFiles::read(stored), full);
        // The source that failed leaves no file behind.
        QVERIFY(!QFile::exists(delta));
        // The length is the 50000 bytes of the full package, not the 5000 that delta's HEAD
        // announced.
        QCOMPARE(run.transfer(0).length(), qint64(full.size()));
        QCOMPARE(progress.last(), 100);
        for (int i = 1; i < progress.size(); ++i)
            QVERIFY(progress.at(i) >= progress.at(i - 1));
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
        // A good link sits beside the bad one. A single bad link refuses the whole run, so the
        // good package is not fetched either.
        QVERIFY(
            prepare(engine, {update("good", "http://localhost/good.zip"), update("evil", link)}));
        EngineRecorder recorder(engine);
        engine.beginDownload();
        // The error is the only event, and it comes before beginDownload returns.
        QCOMPARE(recorder.events.size(), 1);
        QVERIFY(recorder.events.first().startsWith(QStringLiteral("error ")));
        // Nothing to await: the refusal comes before any request could be made.
        QTest::qWait(100);
        // No connection at all reached the server, not even for the good package.
        QCOMPARE(server.connections(), 0);
        // Nothing was written outside the download directory, at the place the dot-dot links point
        // to.
        QVERIFY(!QFile::exists(sandbox.temp() + QLatin1String("/escape.zip")));
    }
};

// Generates main(), which runs every private slot of TestDownload as a test, with each _data slot
// feeding its rows.
QTEST_MAIN(TestDownload)
#include "tst_download.moc"
