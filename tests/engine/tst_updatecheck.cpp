/*
 * Tests the engine's update check against loopback servers, each driven by a handler that decides
 * what the engine receives and when. Before each test, init installs a client in a directory with
 * blanks that prints the query between two other lines, and gives the test a fresh ScriptedHost
 * that records every box. Each test starts a server, builds an engine with settingsFor on the
 * server's port, and runs check. It then compares the result, the queries the server got, the
 * update names and the boxes shown. Failure rows also bound the time a failing check may take.
 */
#include "EngineFixture.h"
#include "FakeUpdateServer.h"
#include "Sandbox.h"
#include "ScriptedHost.h"

#include "engine/VeskUpdaterEngine.h"
#include "query/AnswerStream.h"
#include "query/Update.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>

namespace {

// The line the client prints between "starting" and "done"; the engine must send exactly these
// bytes and nothing of the lines around them.
const QByteArray Query = "<s><update><component project='vesk' name='core' type='app' "
                         "version='1.0' /></update></s>";

// The title every failure box must carry.
QString checkUpdatesTitle()
{
    return QStringLiteral("Check updates");
}

// Compared exactly with the box text, so its wording must match the engine's byte for byte.
QString communicationError()
{
    return QStringLiteral(
        "An error occured while comunicating update server. Check your internet connection.");
}

// Builds a root with depth - 1 nested <a> levels, so the total depth counting <updates> is depth:
// nested(3) gives "<updates><a><a></a></a></updates>". nested(1) gives the bare
// "<updates></updates>".
QByteArray nested(int depth)
{
    return "<updates>" + QByteArray("<a>").repeated(depth - 1) +
           QByteArray("</a>").repeated(depth - 1) + "</updates>";
}

} // namespace

// Every server here is a stand-in on a loopback port of its own.
class TestUpdateCheck : public QObject
{
    Q_OBJECT

private:
    Sandbox sandbox;
    QString appDir;
    // What the check shows the user.
    std::unique_ptr<ScriptedHost> host;

    // The settings of an engine in appDir that checks with the server on port.
    EngineSettings settingsFor(quint16 port, const UpdateCheck::Waits &waits = {}) const
    {
        // Empty waits leave the settings' own limits; tests that pass waits give the time of each
        // read first and the bound of the whole exchange second.
        EngineSettings settings;
        EngineFixture::pointAt(settings, appDir, port);
        settings.checkWaits = waits;
        return settings;
    }

    bool check(VeskUpdaterEngine &engine)
    {
        // The host is set on every call so boxes land in this test's host;
        // failedSecondCheckLeavesNoUpdates calls checkUpdates directly and keeps the host set by
        // its first check.
        engine.setHost(host.get());
        return engine.checkUpdates();
    }

    static QStringList names(const VeskUpdaterEngine &engine)
    {
        // Names come in the order getUpdates yields them, which the comparisons rely on.
        QStringList result;
        for (const Update *update : engine.getUpdates())
            result.append(update->getName());
        return result;
    }

private slots:
    void init()
    {
        // A fresh host per test, so shown() and texts() count only this test's boxes.
        host = std::make_unique<ScriptedHost>();
        appDir = sandbox.path(QStringLiteral("app dir with blanks"));
        // sendsWhatTheClientPrinted installs the client again over this one with its own output.
        QVERIFY(ClientStandIn::install(appDir, "starting\n" + Query + "\ndone\n"));
    }

    void sendsTheMarkedDocumentAndReadsUpdates()
    {
        // The request element between the two updates yields no name: the expected list holds only
        // core and chat.
        FakeUpdateServer server = FakeUpdateServer::answering(FakeUpdateServer::document(
            {FakeUpdateServer::update("core", "app", "http://localhost/core.zip"),
             "<request name=\"old\"><latest/></request>",
             FakeUpdateServer::update("chat", "plugin", "http://localhost/chat.zip")}));
        QVERIFY(server.start());
        VeskUpdaterEngine engine(settingsFor(server.port()));
        ScriptedHost &boxes = *host;
        QVERIFY(check(engine));
        QVERIFY(boxes.shown().isEmpty());
        // One query only: the marked line, without "starting" or "done".
        QCOMPARE(server.queries(), QList<QByteArray>{Query});
        QCOMPARE(names(engine), (QStringList{QStringLiteral("core"), QStringLiteral("chat")}));
        QVERIFY(engine.updatesAvailable());
    }

    void sendsWhatTheClientPrinted_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QByteArray>("query");

        // UTF-8 bytes in the name and the version must reach the server unchanged.
        const QByteArray names = "<s><update><component project='vesk' name='caf\xc3\xa9' "
                                 "type='plugin' version='\xc5\xbc' /></update></s>";
        // Without a query line, the server still records one empty query and the check succeeds.
        QTest::newRow("no markers: nothing") << QByteArray("no query here\n") << QByteArray();
        // The explicit length keeps the NUL that the C-string constructor would stop at: 8 bytes
        // of "vesk 1.0", the NUL, then 9 of "starting\n" make 18.
        QTest::newRow("NUL in the banner") << QByteArray("vesk 1.0\0starting\n", 18) + Query + "\n"
                                           << Query;
        QTest::newRow("UTF-8 as printed") << "loading\n" + names + "\n" << names;
    }

    void sendsWhatTheClientPrinted()
    {
        QFETCH(QByteArray, output);
        QFETCH(QByteArray, query);
        QVERIFY(ClientStandIn::install(appDir, output));
        FakeUpdateServer server = FakeUpdateServer::answering("<updates/>");
        QVERIFY(server.start());
        VeskUpdaterEngine engine(settingsFor(server.port()));
        QVERIFY(check(engine));
        QCOMPARE(server.queries(), QList<QByteArray>{query});
    }

    void answerWithoutUpdatesIsASuccess()
    {
        FakeUpdateServer server = FakeUpdateServer::answering("<updates/>");
        QVERIFY(server.start());
        VeskUpdaterEngine engine(settingsFor(server.port()));
        QVERIFY(check(engine));
        QVERIFY(!engine.updatesAvailable());
        QVERIFY(engine.getUpdates().isEmpty());
    }

    void answerWithUndeclaredPrefixIsRead()
    {
        // The root uses prefix x with no declaration, and its update must still be read without
        // any box.
        FakeUpdateServer server = FakeUpdateServer::answering(
            "<x:updates>" + FakeUpdateServer::update("core", "app", "http://h/core.zip") +
            "</x:updates>");
        QVERIFY(server.start());
        VeskUpdaterEngine engine(settingsFor(server.port()));
        ScriptedHost &boxes = *host;
        QVERIFY(check(engine));
        QVERIFY(boxes.shown().isEmpty());
        QCOMPARE(names(engine), QStringList{QStringLiteral("core")});
    }

    void answerInPiecesWithPauses()
    {
        const QByteArray document = FakeUpdateServer::document(
            {FakeUpdateServer::update("core", "app", "http://localhost/core.zip")});
        FakeUpdateServer server([document](QTcpSocket &socket, const QByteArray &) {
            // Seven-byte pieces, with a 150 ms pause whenever at is a multiple of 70, that is
            // before every tenth piece, so the engine sees many partial reads.
            for (qsizetype at = 0; at < document.size(); at += 7) {
                socket.write(document.mid(at, 7));
                socket.waitForBytesWritten(1000);
                if (at % 70 == 0)
                    QThread::msleep(150);
            }
            // Stays connected: the end of the answer is known from the document alone.
            socket.waitForReadyRead(3000);
        });
        QVERIFY(server.start());
        VeskUpdaterEngine engine(settingsFor(server.port()));
        QVERIFY(check(engine));
        QCOMPARE(names(engine), QStringList{QStringLiteral("core")});
    }

    void failures_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("listen");
        QTest::addColumn<bool>("staysConnected");
        QTest::addColumn<QString>("message");

        const QString noConnection =
            QStringLiteral("Couldn't connect to update server. Check your internet connection.");
        const QString communication = communicationError();
        // Only this row does not listen: the engine connects to a closed port and must report no
        // connection rather than a communication error.
        QTest::newRow("refused") << QByteArray() << false << false << noConnection;
        QTest::newRow("closed before anything") << QByteArray() << true << false << communication;
        QTest::newRow("truncated answer")
            << QByteArray("<updates><request name='a'>") << true << false << communication;
        QTest::newRow("garbage") << QByteArray("HTTP/1.0 400 Bad Request\r\n\r\n") << true << false
                                 << communication;
        QTest::newRow("text after the root")
            << QByteArray("<updates/>trailing") << true << false << communication;
        // Rows that keep the connection open prove the failure is found from the bytes received,
        // not from the server closing.
        QTest::newRow("garbage, connection kept open")
            << QByteArray("HTTP/1.0 400 Bad Request\r\n\r\n") << true << true << communication;
        QTest::newRow("text after the root, connection kept open")
            << QByteArray("<updates/>trailing") << true << true << communication;
        // The open changelog plus MaxBytes more bytes exceeds the bound while the document is
        // still unfinished.
        QTest::newRow("larger than the bound")
            << "<updates><request name='a'><changelog>" + QByteArray(AnswerStream::MaxBytes, 'x')
            << true << true << communication;
        // One level deeper than AnswerStream::MaxDepth.
        QTest::newRow("nested deeper than the bound")
            << nested(AnswerStream::MaxDepth + 1) << true << true << communication;
        QTest::newRow("declares an entity")
            << QByteArray("<!DOCTYPE updates [<!ENTITY e 'core'>]><updates><request "
                          "name='&e;'/></updates>")
            << true << true << communication;
    }

    // Each of these ends at once: the server refuses or closes the connection, or sends what no
    // further byte can turn into an answer.
    void failures()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, listen);
        QFETCH(bool, staysConnected);
        QFETCH(QString, message);
        // When staysConnected is set the handler holds the socket up to 20 s, longer than the 10 s
        // the test allows, so those rows pass only if the engine ends on its own.
        FakeUpdateServer server([reply, staysConnected](QTcpSocket &socket, const QByteArray &) {
            socket.write(reply);
            socket.waitForBytesWritten(1000);
            if (staysConnected)
                socket.waitForDisconnected(20000);
        });
        if (listen)
            QVERIFY(server.start());
        VeskUpdaterEngine engine(
            settingsFor(listen ? server.port() : LoopbackServer::closedPort()));
        ScriptedHost &boxes = *host;
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!check(engine));
        QVERIFY2(timer.elapsed() < 10000, "must not wait for the time limit");
        QCOMPARE(boxes.shown().size(), 1);
        QCOMPARE(boxes.shown().first().kind, QStringLiteral("critical"));
        QCOMPARE(boxes.shown().first().title, checkUpdatesTitle());
        QCOMPARE(boxes.shown().first().text, message);
        QVERIFY(!engine.updatesAvailable());
    }

    // The pieces complete the document for the streaming parser, which misses a "]]>" split
    // between them; read whole, the answer is not well-formed.
    void answerThatCannotBeReadIsACommunicationError()
    {
        FakeUpdateServer server([](QTcpSocket &socket, const QByteArray &) {
            socket.write("<updates>" +
                         FakeUpdateServer::update("core", "app", "http://h/core.zip") + "x]]");
            socket.waitForBytesWritten(1000);
            // The pause makes the two writes arrive as separate reads, so "x]]" and ">" land in
            // different pieces.
            QThread::msleep(300);
            socket.write("></updates>");
            socket.waitForBytesWritten(1000);
            socket.waitForDisconnected(5000);
        });
        QVERIFY(server.start());
        VeskUpdaterEngine engine(settingsFor(server.port()));
        ScriptedHost &boxes = *host;
        QVERIFY(!check(engine));
        QCOMPARE(boxes.texts(), QStringList{communicationError()});
        QVERIFY(!engine.updatesAvailable());
    }

    void failedSecondCheckLeavesNoUpdates()
    {
        // Held by pointer so the server can be destroyed between the two checks.
        auto server = std::make_unique<FakeUpdateServer>(
            FakeUpdateServer::answering(FakeUpdateServer::document(
                {FakeUpdateServer::update("core", "app", "http://localhost/core.zip")})));
        QVERIFY(server->start());
        VeskUpdaterEngine engine(settingsFor(server->port()));
        QVERIFY(check(engine));
        QVERIFY(engine.updatesAvailable());
        // Destroying the server closes its port, so the second check cannot connect.
        server.reset();
        QVERIFY(!engine.checkUpdates());
        // The updates found by the first check are not kept after the failed second check.
        QVERIFY(!engine.updatesAvailable());
    }

    // A server that accepts and says nothing is given one wait.
    void silentServerTimesOut()
    {
        FakeUpdateServer server(
            [](QTcpSocket &socket, const QByteArray &) { socket.waitForDisconnected(10000); });
        QVERIFY(server.start());
        // Each read waits 500 ms, while the 60 s exchange bound is far off, so the single read
        // wait is what ends the check.
        const UpdateCheck::Waits waits{500, 60000};
        VeskUpdaterEngine engine(settingsFor(server.port(), waits));
        ScriptedHost &boxes = *host;
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!check(engine));
        // 50 ms of slack for timer granularity.
        QVERIFY(timer.elapsed() >= waits.eachMs - 50);
        QCOMPARE(boxes.texts(), QStringList{communicationError()});
    }

    // Every wait sees a byte in time; only the bound of the whole exchange ends it, while the
    // server still sends.
    void tricklingServerIsCutByTheExchangeDeadline()
    {
        // Shared so the flag the handler sets outlives the handler and can be read by the test.
        auto cutOff = std::make_shared<std::atomic<bool>>(false);
        FakeUpdateServer server([cutOff](QTcpSocket &socket, const QByteArray &) {
            socket.write("<updates>");
            // Up to 25 ms per space over 400 spaces lets the trickle run for about 10 s if nothing
            // cuts it.
            for (int byte = 0; byte < 400; ++byte) {
                socket.write(" ");
                socket.waitForBytesWritten(1000);
                // Paces the bytes; returns at once when the updater goes away.
                socket.waitForReadyRead(25);
                if (socket.state() != QAbstractSocket::ConnectedState) {
                    *cutOff = true;
                    return;
                }
            }
        });
        QVERIFY(server.start());
        // A byte arrives every 25 ms, well inside the 1000 ms read wait, so only the 1500 ms
        // exchange bound can end the check.
        VeskUpdaterEngine engine(settingsFor(server.port(), {1000, 1500}));
        ScriptedHost &boxes = *host;
        QVERIFY(!check(engine));
        QCOMPARE(boxes.texts(), QStringList{communicationError()});
        // Polls until the handler sees the connection gone, proving the engine closed it rather
        // than leaving the server sending.
        QTRY_VERIFY(cutOff->load());
    }
};

// The moc include below is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestUpdateCheck)
#include "tst_updatecheck.moc"
