/*
 * Drives the publishing side in process. Publisher turns a PackageMaker::Recipe and a payload
 * directory into an archive under packages and an entry in the catalogue directory. UpdateServer
 * answers a client query from that catalogue, and UpdateAnswer::readUpdates parses the answer into
 * Update objects. Installation then applies an archive to a root directory. Chaining these checks
 * that what the tool builds is what the server offers and what the updater installs, and also
 * checks which recipes Publisher refuses. init() gives each test a fresh work directory with a
 * two-file payload.
 */
#include "MessageBoxAnswerer.h"
#include "Sandbox.h"
#include "TestFiles.h"

#include "Catalogue.h"
#include "PackageMaker.h"
#include "Publisher.h"
#include "ServerThread.h"
#include "UpdateServer.h"

#include "Installation.h"
#include "Update.h"
#include "UpdateAnswer.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Builds a query in the client's single-quoted form without escaping, so values must not contain
// quotes or '&'. Each inner list needs at least four items, in the order project, name, type,
// version.
QByteArray query(const QList<QByteArrayList> &components)
{
    QByteArray text = "<s><update>";
    for (const QByteArrayList &c : components)
        text += "<component project='" + c.at(0) + "' name='" + c.at(1) + "' type='" + c.at(2) +
                "' version='" + c.at(3) + "' />";
    return text + "</update></s>";
}

} // namespace

class TestTools : public QObject
{
    Q_OBJECT

private:
    Sandbox sandbox;
    std::unique_ptr<QTemporaryDir> work;

    QString path(const char *name) const { return work->filePath(QLatin1String(name)); }

    PackageMaker::Recipe recipe(const char *name, const char *type, const char *version) const
    {
        PackageMaker::Recipe s;
        s.project = QStringLiteral("vesk");
        s.name = QLatin1String(name);
        s.type = QLatin1String(type);
        s.version = QLatin1String(version);
        s.changelog = QString::fromUtf8("Poprawki \xc5\x82\x61tek & <b>");
        s.baseUrl = QStringLiteral("http://localhost/");
        s.payloadDir = path("payload");
        return s;
    }

    // The refusal reason is printed as a warning, so a failing QVERIFY still shows why.
    bool publish(const PackageMaker::Recipe &s)
    {
        QString error;
        const bool ok = Publisher(path("packages"), path("catalogue")).publish(s, error);
        if (!ok)
            qWarning("%s", qPrintable(error));
        return ok;
    }

    // What the updater makes of the server's answer to a query.
    std::vector<std::unique_ptr<Update>> ask(const QByteArray &text)
    {
        UpdateServer server(path("catalogue"));
        QByteArray document;
        QString problem;
        std::vector<std::unique_ptr<Update>> updates;
        if (!server.answer(text, document, problem))
            return updates;
        for (Update *update : UpdateAnswer::readUpdates(document))
            updates.emplace_back(update);
        return updates;
    }

private slots:
    void init()
    {
        work = std::make_unique<QTemporaryDir>();
        QVERIFY(TestFiles::write(path("payload/lib/libnew.so"), "new library"));
        QVERIFY(TestFiles::write(path("payload/about.txt"), "about 2"));
    }

    void serverOffersTheNewestUpdate()
    {
        // 1.10 must beat 1.9 because version parts compare as numbers. Compared as text, 1.9 would
        // be larger.
        QVERIFY(publish(recipe("core", "app", "1.9")));
        QVERIFY(publish(recipe("core", "app", "1.10")));
        QVERIFY(publish(recipe("chat", "plugin", "2.0")));
        // chat is already at 2.0 and "unknown" was never published, so only core gets an Update.
        const auto updates = ask(query({{"vesk", "core", "app", "1.0"},
                                        {"vesk", "chat", "plugin", "2.0"},
                                        {"vesk", "unknown", "plugin", "1.0"}}));
        QCOMPARE(updates.size(), size_t(1));
        QCOMPARE(updates.front()->getVersion(), QStringLiteral("1.10"));
        QCOMPARE(updates.front()->getLink(), QStringLiteral("http://localhost/core/1.10/core.zip"));
        QCOMPARE(updates.front()->getChangelog(),
                 QString::fromUtf8("Poprawki \xc5\x82\x61tek & <b>"));
    }

    void serverAnswersEveryComponent()
    {
        QVERIFY(publish(recipe("chat", "plugin", "2.0")));
        UpdateServer server(path("catalogue"));
        QByteArray document;
        QString problem;
        QVERIFY(
            server.answer(query({{"vesk", "chat", "plugin", "2.0"}, {"vesk", "none", "app", "1"}}),
                          document, problem));
        // An up-to-date component is answered with <latest/>, and an unpublished one with
        // <noSuchComponent/>. Both are echoed with their request attributes.
        QVERIFY(
            document.contains("<request project=\"vesk\" name=\"chat\" type=\"plugin\"><latest/>"));
        QVERIFY(document.contains("name=\"none\" type=\"app\"><noSuchComponent/>"));
        // An attribute that is never closed makes answer() fail and give a reason.
        QVERIFY(!server.answer("<s><update><component name='a'</update></s>", document, problem));
        QVERIFY(!problem.isEmpty());
    }

    void serverHandlesClientsAtOnceAndSurvivesBadOnes()
    {
        QVERIFY(publish(recipe("chat", "plugin", "2.0")));
        UpdateServer server(path("catalogue"));
        ServerThread running(server);
        const quint16 port = running.port();
        QVERIFY(port != 0);

        // All four clients connect before any of them finishes, so the server has to handle them
        // side by side.
        QTcpSocket oversized, malformed, slowHalf, good;
        for (QTcpSocket *socket : {&oversized, &malformed, &slowHalf, &good})
            socket->connectToHost(QHostAddress::LocalHost, port);
        slowHalf.write("<s><update><component project='vesk' ");
        // Ten bytes more than the server accepts for a query.
        oversized.write(QByteArray(UpdateServer::MaxQueryBytes + 10, 'x'));
        malformed.write("<s><update><component name='a'</update></s>");
        good.write(query({{"vesk", "chat", "plugin", "1.0"}}));
        // The oversized and malformed clients are disconnected, while the good one is answered and
        // the half-written one is still waiting.
        QTRY_VERIFY(oversized.state() == QAbstractSocket::UnconnectedState);
        QTRY_VERIFY(malformed.state() == QAbstractSocket::UnconnectedState);
        QByteArray answer;
        QTRY_VERIFY((answer += good.readAll()).contains("</updates>"));
        QVERIFY(answer.contains("<version>2.0</version>"));
        // The one that is still writing is served once it is done.
        slowHalf.write("name='chat' type='plugin' version='3' /></update></s>");
        QByteArray late;
        QTRY_VERIFY((late += slowHalf.readAll()).contains("</updates>"));
        QVERIFY(late.contains("<latest/>"));
    }

    // Each row changes one recipe field to a value Publisher must refuse. These include unsafe
    // paths, overlong or control-character names and a payload file that does not exist.
    void packageRefusals_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::newRow("unknown type") << QStringLiteral("type") << QStringLiteral("theme");
        QTest::newRow("name with slash") << QStringLiteral("name") << QStringLiteral("a/b");
        QTest::newRow("name dot dot") << QStringLiteral("name") << QStringLiteral("..");
        QTest::newRow("no version") << QStringLiteral("version") << QString();
        QTest::newRow("climbing add") << QStringLiteral("add") << QStringLiteral("../secret");
        QTest::newRow("absolute remove") << QStringLiteral("remove") << QStringLiteral("/etc/x");
        QTest::newRow("missing payload") << QStringLiteral("add") << QStringLiteral("nothere");
        QTest::newRow("name too long")
            << QStringLiteral("remove") << QString(300, QLatin1Char('n'));
        QTest::newRow("control character")
            << QStringLiteral("remove") << QStringLiteral("bell\a.txt");
        QTest::newRow("UTF-8 name too long")
            << QStringLiteral("remove") << QString(128, QChar(0x017c)); // 256 bytes of "ż"
        QTest::newRow("name with a control character")
            << QStringLiteral("name") << QStringLiteral("co\tre");
        QTest::newRow("manifest name") << QStringLiteral("add") << QStringLiteral("core.xml");
    }

    void packageRefusals()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        // payload/core.xml exists, so the "manifest name" row is refused because of its name and
        // not because the file is missing.
        QVERIFY(TestFiles::write(path("payload/core.xml"), "x"));
        PackageMaker::Recipe s = recipe("core", "app", "2.0");
        if (field == QLatin1String("type"))
            s.type = value;
        else if (field == QLatin1String("name"))
            s.name = value;
        else if (field == QLatin1String("version"))
            s.version = value;
        else if (field == QLatin1String("add"))
            s.add = QStringList{value};
        else
            s.remove = QStringList{value};
        QString error;
        // A refusal must give a reason and leave no entry in the catalogue.
        QVERIFY(!Publisher(path("packages"), path("catalogue")).publish(s, error));
        QVERIFY(!error.isEmpty());
        QVERIFY(QDir(path("catalogue")).entryList(QDir::Files).isEmpty());
    }

    // What the tool builds, the updater installs.
    // Names that are not ASCII: the tool writes them, and the updater installs them under the
    // same names (both follow one rule).
    void nonAsciiNamesInstallAsBuilt()
    {
        const QString root = path("root");
        QVERIFY(TestFiles::write(root + QLatin1String("/vesk"), "client"));
        const QString payload = path("utf8-payload");
        // Each file's content is its own name in UTF-8, so a file written under the wrong name or
        // with the wrong content fails the comparison.
        const QStringList names{QString::fromUtf8("é.txt"), QString::fromUtf8("żółw/ż.so")};
        for (const QString &name : names)
            QVERIFY(TestFiles::write(payload + QLatin1Char('/') + name, name.toUtf8()));
        PackageMaker::Recipe s = recipe("core", "app", "2.0");
        s.payloadDir = payload;
        QVERIFY(publish(s));
        const auto updates = ask(query({{"vesk", "core", "app", "1.0"}}));
        QCOMPARE(updates.size(), size_t(1));
        // One item: the update, the archive to install and the root to install into. The sandbox
        // home is passed as the second argument.
        Installation installation(
            {{updates.front().get(), path("packages/core/2.0/core.zip"), root}}, sandbox.home());
        QVERIFY2(installation.install({}), qPrintable(installation.failure().message()));
        installation.commit();
        for (const QString &name : names)
            QCOMPARE(TestFiles::read(root + QLatin1Char('/') + name), name.toUtf8());
    }

    void builtPackageInstalls()
    {
        const QString root = path("root");
        QVERIFY(TestFiles::write(root + QLatin1String("/vesk"), "client"));
        QVERIFY(TestFiles::write(root + QLatin1String("/about.txt"), "about 1"));
        QVERIFY(TestFiles::write(root + QLatin1String("/lib/libold.so"), "old"));
        PackageMaker::Recipe s = recipe("core", "app", "2.0");
        // A removal listed in the recipe. The root has this file before the install and must not
        // have it afterwards.
        s.remove = QStringList{QStringLiteral("lib/libold.so")};
        QVERIFY(publish(s));
        const auto updates = ask(query({{"vesk", "core", "app", "1.0"}}));
        QCOMPARE(updates.size(), size_t(1));

        const QString download = path("download");
        QVERIFY(QDir().mkpath(download));
        QVERIFY(
            QFile::copy(path("packages/core/2.0/core.zip"), download + QLatin1String("/core.zip")));
        Installation installation(
            {{updates.front().get(), download + QLatin1String("/core.zip"), root}}, sandbox.home());
        QVERIFY2(installation.install({}), qPrintable(installation.failure().message()));
        installation.commit();
        // entryLines order is not fixed, so it is sorted before comparing. It lists only the two
        // payload files, each prefixed with " - ".
        QStringList entries = installation.package(0).entryLines();
        entries.sort();
        QCOMPARE(entries,
                 (QStringList{QStringLiteral(" - about.txt"), QStringLiteral(" - lib/libnew.so")}));
        // about.txt is overwritten with the payload's version, and libnew.so is added.
        QCOMPARE(TestFiles::read(root + QLatin1String("/about.txt")), QByteArray("about 2"));
        QCOMPARE(TestFiles::read(root + QLatin1String("/lib/libnew.so")),
                 QByteArray("new library"));
        QVERIFY(!QFile::exists(root + QLatin1String("/lib/libold.so")));
    }
};

QTEST_MAIN(TestTools)
#include "tst_tools.moc"
