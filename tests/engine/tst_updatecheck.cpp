#include "FakeUpdateServer.h"
#include "MessageBoxAnswerer.h"
#include "Sandbox.h"

#include "Update.h"
#include "VeskUpdaterEngine.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>

namespace {

const QByteArray Query = "<s><update><component project='vesk' name='core' type='app' "
                         "version='1.0' /></update></s>";

QString checkUpdatesTitle()
{
    return QStringLiteral("Check updates");
}

} // namespace

// Runs in a private network namespace: the update server's port 443 is ours.
class TestUpdateCheck : public QObject
{
    Q_OBJECT

private:
    Sandbox sandbox;
    QString appDir;

    bool check(VeskUpdaterEngine &engine)
    {
        engine.setProcessContext({appDir, appDir + QLatin1String("/vesk-updater"), {}});
        return engine.checkUpdates();
    }

    static QStringList names(const VeskUpdaterEngine &engine)
    {
        QStringList result;
        for (const Update *update : engine.getUpdates())
            result.append(update->getName());
        return result;
    }

private slots:
    void init()
    {
        appDir = sandbox.path(QStringLiteral("app dir with blanks"));
        QVERIFY(ClientStandIn::install(appDir, "starting\n" + Query + "\ndone\n"));
    }

    void sendsTheMarkedDocumentAndReadsUpdates()
    {
        FakeUpdateServer server = FakeUpdateServer::answering(FakeUpdateServer::document(
            {FakeUpdateServer::update("core", "app", "http://localhost/core.zip"),
             "<request name=\"old\"><latest/></request>",
             FakeUpdateServer::update("chat", "plugin", "http://localhost/chat.zip")}));
        QVERIFY(server.start());
        VeskUpdaterEngine engine;
        MessageBoxAnswerer boxes;
        QVERIFY(check(engine));
        QVERIFY(boxes.seen().isEmpty());
        QCOMPARE(server.queries(), QList<QByteArray>{Query});
        QCOMPARE(names(engine), (QStringList{QStringLiteral("core"), QStringLiteral("chat")}));
        QVERIFY(engine.updatesAvailable());
    }

    void answerWithoutUpdatesIsASuccess()
    {
        FakeUpdateServer server = FakeUpdateServer::answering("<updates/>");
        QVERIFY(server.start());
        VeskUpdaterEngine engine;
        QVERIFY(check(engine));
        QVERIFY(!engine.updatesAvailable());
        QVERIFY(engine.getUpdates().isEmpty());
    }

    void clientWithoutMarkersSendsNothing()
    {
        QVERIFY(ClientStandIn::install(appDir, "no query here\n"));
        FakeUpdateServer server = FakeUpdateServer::answering("<updates/>");
        QVERIFY(server.start());
        VeskUpdaterEngine engine;
        QVERIFY(check(engine));
        QCOMPARE(server.queries(), QList<QByteArray>{QByteArray()});
    }

    void answerInPiecesWithPauses()
    {
        const QByteArray document = FakeUpdateServer::document(
            {FakeUpdateServer::update("core", "app", "http://localhost/core.zip")});
        FakeUpdateServer server([document](QTcpSocket &socket, const QByteArray &) {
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
        VeskUpdaterEngine engine;
        QVERIFY(check(engine));
        QCOMPARE(names(engine), QStringList{QStringLiteral("core")});
    }

    void failures_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("listen");
        QTest::addColumn<QString>("message");

        const QString noConnection =
            QStringLiteral("Couldn't connect to update server. Check your internet connection.");
        const QString communication = QStringLiteral(
            "An error occured while comunicating update server. Check your internet connection.");
        QTest::newRow("refused") << QByteArray() << false << noConnection;
        QTest::newRow("closed before anything") << QByteArray() << true << communication;
        QTest::newRow("truncated answer")
            << QByteArray("<updates><request name='a'>") << true << communication;
        QTest::newRow("garbage") << QByteArray("HTTP/1.0 400 Bad Request\r\n\r\n") << true
                                 << communication;
        QTest::newRow("text after the root")
            << QByteArray("<updates/>trailing") << true << communication;
    }

    // Each of these ends at once: the server refuses or closes the connection.
    void failures()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, listen);
        QFETCH(QString, message);
        FakeUpdateServer server([reply](QTcpSocket &socket, const QByteArray &) {
            socket.write(reply);
            socket.waitForBytesWritten(1000);
        });
        if (listen)
            QVERIFY(server.start());
        VeskUpdaterEngine engine;
        MessageBoxAnswerer boxes;
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!check(engine));
        QVERIFY2(timer.elapsed() < 10000, "must not wait for the time limit");
        QCOMPARE(boxes.seen().size(), 1);
        QCOMPARE(boxes.seen().first().icon, QMessageBox::Critical);
        QCOMPARE(boxes.seen().first().title, checkUpdatesTitle());
        QCOMPARE(boxes.seen().first().text, message);
        QCOMPARE(boxes.seen().first().buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QVERIFY(!engine.updatesAvailable());
    }

    void failedSecondCheckLeavesNoUpdates()
    {
        VeskUpdaterEngine engine;
        {
            FakeUpdateServer server = FakeUpdateServer::answering(FakeUpdateServer::document(
                {FakeUpdateServer::update("core", "app", "http://localhost/core.zip")}));
            QVERIFY(server.start());
            QVERIFY(check(engine));
            QVERIFY(engine.updatesAvailable());
        }
        MessageBoxAnswerer boxes;
        engine.setProcessContext({appDir, QString(), {}});
        QVERIFY(!engine.checkUpdates());
        QVERIFY(!engine.updatesAvailable());
    }

    // The one slow case: a server that accepts and says nothing is given the full 30 s.
    void silentServerTimesOut()
    {
        FakeUpdateServer server(
            [](QTcpSocket &socket, const QByteArray &) { socket.waitForReadyRead(40000); });
        QVERIFY(server.start());
        VeskUpdaterEngine engine;
        MessageBoxAnswerer boxes;
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!check(engine));
        QVERIFY(timer.elapsed() >= 29000);
        QCOMPARE(boxes.texts(),
                 QStringList{QStringLiteral("An error occured while comunicating update server. "
                                            "Check your internet connection.")});
    }
};

QTEST_MAIN(TestUpdateCheck)
#include "tst_updatecheck.moc"
