/*
 * Tests UpdateServer both directly and through a ServerThread over real sockets. It compares
 * QueryDocument's fast plain reader with its XML reader, checks refusal of malformed queries,
 * escaping in answers and the answer size cap. It follows the catalogue watcher through new,
 * removed, half-written, temporary, replaced and symlinked entries, and orders versions from the
 * shared VersionCases table. It exercises ConnectionLoop's limits on timeouts, buffered bytes,
 * eviction and shutdown. init() gives each test a fresh catalogue holding one chat plug-in entry
 * at 2.0, which most checks use as their baseline.
 */
#include "Sandbox.h"
#include "ServerThread.h"
#include "TestFiles.h"

#include "ConnectionLoop.h"
#include "QueryDocument.h"
#include "UpdateServer.h"
#include "VersionCases.h"

#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <cstdio>
#include <memory>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Lets QTest data rows carry a Component through addColumn and QFETCH.
Q_DECLARE_METATYPE(QueryDocument::Component)

namespace {

// The changelog is inserted unescaped, so the caller controls whether the entry stays well-formed.
// malformedEntryIsSkipped breaks it on purpose.
QByteArray entry(const char *name, const char *version, const QByteArray &changelog = "Fixes")
{
    return QByteArray(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update project=\"vesk\" name=\"") +
           name + "\" type=\"plugin\">\n    <version>" + version + "</version>\n    <changelog>" +
           changelog + "</changelog>\n    <link>http://localhost/" + name +
           ".zip</link>\n    <critical>false</critical>\n</update>\n";
}

// A catalogue entry as vesk-mkpackage writes it, for any version text.
QByteArray entryOf(const char *name, const QString &version)
{
    // QXmlStreamWriter escapes the version text, so even a version containing '<' or '&' gives
    // well-formed XML. The only flaw such an entry can have is its version grammar. There is no
    // changelog element.
    QByteArray text;
    QXmlStreamWriter writer(&text);
    writer.writeStartDocument();
    writer.writeStartElement(QStringLiteral("update"));
    writer.writeAttribute(QStringLiteral("project"), QStringLiteral("vesk"));
    writer.writeAttribute(QStringLiteral("name"), QLatin1String(name));
    writer.writeAttribute(QStringLiteral("type"), QStringLiteral("plugin"));
    writer.writeTextElement(QStringLiteral("version"), version);
    writer.writeTextElement(QStringLiteral("link"),
                            QStringLiteral("http://localhost/%1.zip").arg(QLatin1String(name)));
    writer.writeEndElement();
    writer.writeEndDocument();
    return text;
}

QByteArray query(const QByteArray &name, int copies = 1,
                 const QString &installed = QStringLiteral("1.0"))
{
    // '&' is escaped first so that the "&" inside "&lt;" is not escaped again. For example, a&<
    // becomes a&amp;&lt;, and a quote becomes &apos; because the value sits in a single-quoted
    // attribute.
    QByteArray version = installed.toUtf8();
    version.replace('&', "&amp;").replace('<', "&lt;").replace('\'', "&apos;");
    QByteArray text = "<s><update>";
    for (int i = 0; i < copies; ++i)
        text += "<component project='vesk' name='" + name + "' type='plugin' version='" + version +
                "' />";
    return text + "</update></s>";
}

// The version the server offers for a plug-in at the installed version, or "" when it offers
// none.
QByteArray offered(const UpdateServer &server, const QByteArray &name,
                   const QString &installed = QStringLiteral("1.0"))
{
    QByteArray document;
    QString problem;
    // The sentinel cannot be confused with a real version or with the empty "no offer" result.
    if (!server.answer(query(name, 1, installed), document, problem))
        return "<malformed>";
    const qsizetype start = document.indexOf("<version>");
    if (start < 0)
        return QByteArray();
    const qsizetype end = document.indexOf("</version>", start);
    // 9 is the length of "<version>". If "<version>2.0</version>" starts at s, mid(s + 9, 3) gives
    // 2.0. Only the first version in the answer is read, which is enough for a query about one
    // component.
    return document.mid(start + 9, end - start - 9);
}

// The whole answer to one query over a real connection: what arrives until the server closes.
QByteArray exchange(quint16 port, const QByteArray &text)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return "<no connection>";
    socket.write(text);
    QByteArray answer;
    // Reads until the server closes or stays silent for 10 s. The final readAll picks up bytes
    // that arrived together with the close.
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(10000))
        answer += socket.readAll();
    return answer + socket.readAll();
}

// A connection that asks for its answer but never reads it, with a receive window so small
// that the answer stays in the server.
int stalledClient(quint16 port, const QByteArray &text)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int small = 1024;
    // The buffer is shrunk before connect so the small window applies from the handshake on. Once
    // it fills, the server's answer stays queued on the server side. The caller owns the returned
    // descriptor and must close it, and -1 means the connection or the write failed.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        write(fd, text.constData(), size_t(text.size())) != text.size()) {
        close(fd);
        return -1;
    }
    return fd;
}

bool connects(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    // Used after stop() to see that the listening socket has gone.
    return socket.waitForConnected(5000);
}

int countLines(const QByteArray &log, const QByteArray &needle)
{
    int count = 0;
    // A line counts once however often the needle appears in it.
    for (const QByteArray &line : log.split('\n'))
        count += line.contains(needle) ? 1 : 0;
    return count;
}

} // namespace

class TestUpdateServer : public QObject
{
    Q_OBJECT

private:
    Sandbox sandbox;
    std::unique_ptr<QTemporaryDir> work;

    QString catalogue() const { return work->filePath(QStringLiteral("catalogue")); }
    QString entryPath(const char *file) const
    {
        return catalogue() + QLatin1Char('/') + QLatin1String(file);
    }

    // As a publisher should: under a name the server ignores, then renamed.
    bool publish(const char *file, const QByteArray &content)
    {
        // The entry is first written under a dot-prefixed ".part" name, then renamed into place.
        // QFile::rename refuses an existing destination, so each entry name can be published only
        // once per test.
        const QString partial =
            catalogue() + QLatin1String("/.") + QLatin1String(file) + QLatin1String(".part");
        return TestFiles::write(partial, content) && QFile::rename(partial, entryPath(file));
    }

private slots:
    void init()
    {
        work = std::make_unique<QTemporaryDir>();
        QVERIFY(QDir().mkpath(catalogue()));
        QVERIFY(publish("vesk_chat_plugin-2.0.xml", entry("chat", "2.0")));
    }

    void readersAgree_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<bool>("plain");
        QTest::addColumn<int>("count");
        QTest::addColumn<QueryDocument::Component>("first");
        // plain says whether readPlain accepts the document. count and first are what every reader
        // must produce.
        const QueryDocument::Component chat{"vesk", "chat", "plugin", "1.0"};
        const QByteArray one =
            "<component project='vesk' name='chat' type='plugin' version='1.0' />";
        QTest::newRow("as the client prints it")
            << "<s><update>" + one + one + "</update></s>" << true << 2 << chat;
        QTest::newRow("banner before the marker")
            << "Vesk 1.0\n<s><update>" + one + "</update></s>" << true << 1 << chat;
        QTest::newRow("no components")
            << QByteArray("<s><update></update></s>") << true << 0 << QueryDocument::Component();
        // Missing attributes come out as empty strings, and the plain reader still accepts them.
        QTest::newRow("missing attributes")
            << QByteArray("<s><update><component name='chat'/></update></s>") << true << 1
            << QueryDocument::Component{"", "chat", "", ""};
        QTest::newRow("an attribute the client does not print")
            << QByteArray("<s><update><component name='chat' size='3'/></update></s>") << false << 1
            << QueryDocument::Component{"", "chat", "", ""};
        QTest::newRow("double quotes")
            << QByteArray("<s><update><component project=\"vesk\" name=\"chat\" type=\"plugin\" "
                          "version=\"1.0\"/></update></s>")
            << false << 1 << chat;
        QTest::newRow("entity") << QByteArray(
                                       "<s><update><component name='a&amp;b' /></update></s>")
                                << false << 1 << QueryDocument::Component{"", "a&b", "", ""};
        QTest::newRow("white space between elements")
            << "<s>\n<update>\n  " + one + "\n</update>\n</s>" << false << 1 << chat;
        QTest::newRow("nested deeper")
            << "<s><update><group>" + one + "</group></update></s>" << false << 1 << chat;
        QTest::newRow("not ASCII")
            << QByteArray("<s><update><component name='caf\xc3\xa9' /></update></s>") << false << 1
            << QueryDocument::Component{"", "caf\xc3\xa9", "", ""};
        // XML attribute normalisation turns the line break into a space, which the plain reader
        // does not do, so it must step aside.
        QTest::newRow("line break in a value")
            << QByteArray("<s><update><component name='a\nb' /></update></s>") << false << 1
            << QueryDocument::Component{"", "a b", "", ""};
    }

    // The fast reader takes only what it reads exactly as the XML reader does.
    void readersAgree()
    {
        QFETCH(QByteArray, document);
        QFETCH(bool, plain);
        QFETCH(int, count);
        QFETCH(QueryDocument::Component, first);
        QList<QueryDocument::Component> fast, reference, components;
        QString problem;
        // When plain is false, only the return value of readPlain is checked and its output is not
        // compared. read() must match the XML reader in every row.
        QCOMPARE(QueryDocument::readPlain(document, fast), plain);
        QVERIFY2(QueryDocument::readXml(document, reference, problem), qPrintable(problem));
        if (plain)
            QCOMPARE(fast, reference);
        QVERIFY(QueryDocument::read(document, components, problem));
        QCOMPARE(components, reference);
        QCOMPARE(components.size(), count);
        if (count > 0)
            QCOMPARE(components.first(), first);
    }

    // Each document must be refused, including faults in attributes the server never uses and text
    // after the root element.
    void malformedQueriesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::newRow("no marker") << QByteArray("<update><component name='a'/></update>");
        QTest::newRow("unclosed attribute")
            << QByteArray("<s><update><component name='a /></update></s>");
        QTest::newRow("repeated attribute")
            << QByteArray("<s><update><component name='a' name='b' /></update></s>");
        QTest::newRow("no space between attributes")
            << QByteArray("<s><update><component name='a'type='b' /></update></s>");
        QTest::newRow("repeated attribute the server does not read")
            << QByteArray("<s><update><component size='1' name='a' size='2' /></update></s>");
        QTest::newRow("reserved namespace declared")
            << QByteArray("<s><update><component xmlns='http://www.w3.org/2000/xmlns/' "
                          "name='a' /></update></s>");
        QTest::newRow("text after the document") << QByteArray("<s><update></update></s><s>");
        QTest::newRow("crossed elements") << QByteArray("<s><update></s></update>");
        QTest::newRow("unknown entity")
            << QByteArray("<s><update><component name='&bad;' /></update></s>");
    }

    void malformedQueriesAreRefused()
    {
        QFETCH(QByteArray, document);
        UpdateServer server(catalogue());
        // Pre-filled so the test can show that a refusal clears the output.
        QByteArray answer = "left over";
        QString problem;
        QVERIFY(!server.answer(document, answer, problem));
        QVERIFY(!problem.isEmpty());
        QVERIFY(answer.isEmpty());
    }

    void unknownNamesAreEchoedIntact()
    {
        UpdateServer server(catalogue());
        QByteArray document;
        QString problem;
        // The attributes carry an escaped quote, '<', '&', '>' and bytes outside ASCII, and the
        // answer must give them back as the same values after XML parsing.
        QVERIFY(server.answer("<s><update><component project='a&quot;b' name='&lt;x&amp;y&gt;' "
                              "type='caf\xc3\xa9' version='1' /></update></s>",
                              document, problem));
        QXmlStreamReader reader(document);
        // The first call enters the root element and the second reaches the first request.
        QVERIFY(reader.readNextStartElement());
        QVERIFY(reader.readNextStartElement());
        QCOMPARE(reader.name(), QLatin1String("request"));
        QCOMPARE(reader.attributes().value(QLatin1String("project")), QLatin1String("a\"b"));
        QCOMPARE(reader.attributes().value(QLatin1String("name")), QLatin1String("<x&y>"));
        QCOMPARE(reader.attributes().value(QLatin1String("type")).toString(),
                 QString::fromUtf8("caf\xc3\xa9"));
        QVERIFY(reader.readNextStartElement());
        QCOMPARE(reader.name(), QLatin1String("noSuchComponent"));
    }

    // A query naming one component thousands of times must not draw an answer of megabytes.
    void answerIsBounded()
    {
        // Each answer for "big" carries a 20000-byte changelog. With the cap at 100000 bytes, four
        // copies fit and six do not. The refusal names the limit and leaves the document empty.
        QVERIFY(publish("vesk_big_plugin-2.0.xml", entry("big", "2.0", QByteArray(20000, 'x'))));
        UpdateServer server(catalogue());
        server.setMaxAnswerBytes(100 * 1000);
        QByteArray document;
        QString problem;
        QVERIFY(server.answer(query("big", 4), document, problem));
        QCOMPARE(document.count("<version>2.0</version>"), 4);
        QVERIFY(!server.answer(query("big", 6), document, problem));
        QVERIFY(problem.contains(QLatin1String("100000 bytes")));
        QVERIFY(document.isEmpty());
    }

    void publishedEntryIsPickedUp_data()
    {
        // Both ways of noticing catalogue changes must give the same results.
        QTest::addColumn<bool>("inotify");
        QTest::newRow("inotify") << true;
        QTest::newRow("poll only") << false;
    }

    void publishedEntryIsPickedUp()
    {
        QFETCH(bool, inotify);
        UpdateServer server(catalogue());
        QString error;
        QVERIFY(server.watchCatalogue(200, error, inotify));
        QCOMPARE(offered(server, "chat"), QByteArray("2.0"));
        QCOMPARE(offered(server, "voice"), QByteArray());
        // A new component and a newer chat entry must both be picked up without restarting the
        // server. After the 2.1 file is removed, chat falls back to 2.0.
        QVERIFY(publish("vesk_voice_plugin-1.5.xml", entry("voice", "1.5")));
        QVERIFY(publish("vesk_chat_plugin-2.1.xml", entry("chat", "2.1")));
        QTRY_COMPARE(offered(server, "voice"), QByteArray("1.5"));
        QTRY_COMPARE(offered(server, "chat"), QByteArray("2.1"));
        QVERIFY(QFile::remove(entryPath("vesk_chat_plugin-2.1.xml")));
        QTRY_COMPARE(offered(server, "chat"), QByteArray("2.0"));
    }

    void malformedEntryIsSkipped()
    {
        UpdateServer server(catalogue());
        QString error;
        QVERIFY(server.watchCatalogue(200, error));
        // The closing tag is misspelled, so the 3.0 entry cannot be parsed.
        QByteArray broken = entry("chat", "3.0");
        broken.replace("</changelog>", "</changelg>");
        QVERIFY(publish("vesk_chat_plugin-3.0.xml", broken));
        // The file name says 1.0 but the content says 1.5, and 1.5 is expected, so the offer
        // follows the entry's content.
        QVERIFY(publish("vesk_voice_plugin-1.0.xml", entry("voice", "1.5")));
        QTRY_COMPARE(offered(server, "voice"), QByteArray("1.5"));
        QCOMPARE(offered(server, "chat"), QByteArray("2.0"));
        // Only the broken file is reported, named at the start of its message.
        const QStringList problems = server.catalogue().problems();
        QCOMPARE(problems.size(), 1);
        QVERIFY(problems.first().startsWith(QLatin1String("vesk_chat_plugin-3.0.xml: ")));
    }

    void versionsOrderAsTheTableSays_data()
    {
        QTest::addColumn<QString>("left");
        QTest::addColumn<QString>("right");
        QTest::addColumn<int>("order");
        // order is negative when left is older than right, positive when it is newer, and zero
        // when they are equal.
        for (const VersionCases::Pair &pair : VersionCases::pairs())
            QTest::newRow(pair.why) << pair.left << pair.right << pair.order;
    }

    // An update is offered exactly when it is newer than the installed version; of two entries
    // the newer is offered.
    void versionsOrderAsTheTableSays()
    {
        QFETCH(QString, left);
        QFETCH(QString, right);
        QFETCH(int, order);
        // left and right each get one entry, and both gets two entries, one per version.
        QVERIFY(publish("vesk_left_plugin-1.xml", entryOf("left", left)));
        QVERIFY(publish("vesk_right_plugin-1.xml", entryOf("right", right)));
        QVERIFY(publish("vesk_both_plugin-1.xml", entryOf("both", left)));
        QVERIFY(publish("vesk_both_plugin-2.xml", entryOf("both", right)));
        UpdateServer server(catalogue());
        QVERIFY(server.catalogue().problems().isEmpty());
        // A client at left is offered right only if right is newer, and the reverse holds on the
        // next line. With order -1, only the first query gets an offer.
        QCOMPARE(offered(server, "right", left), order < 0 ? right.toUtf8() : QByteArray());
        QCOMPARE(offered(server, "left", right), order > 0 ? left.toUtf8() : QByteArray());
        const QByteArray newer = (order > 0 ? left : right).toUtf8();
        // When the two versions are equal, the test does not fix which entry wins, so that case is
        // skipped.
        if (order != 0)
            QCOMPARE(offered(server, "both", QStringLiteral("0")), newer);
    }

    void entriesOutOfTheGrammarAreLeftOut_data()
    {
        QTest::addColumn<QString>("version");
        // entryOf escapes each invalid version, so the only flaw in these entries is their
        // grammar.
        for (const QString &version : VersionCases::invalid())
            QTest::newRow(VersionCases::rowName(version)) << version;
    }

    // Beside a good entry of the same component, whatever the bad one would count as.
    void entriesOutOfTheGrammarAreLeftOut()
    {
        QFETCH(QString, version);
        // A file whose name has no valid version, beside the valid 2.0 from init().
        QVERIFY(publish("vesk_chat_plugin-bad.xml", entryOf("chat", version)));
        UpdateServer server(catalogue());
        QCOMPARE(offered(server, "chat", QStringLiteral("1.0")), QByteArray("2.0"));
        const QStringList problems = server.catalogue().problems();
        QCOMPARE(problems.size(), 1);
        QVERIFY2(problems.first().startsWith(QLatin1String("vesk_chat_plugin-bad.xml: ")),
                 qPrintable(problems.first()));
    }

    void installedVersionOutOfTheGrammar_data()
    {
        QTest::addColumn<QString>("installed");
        // Every invalid version except the first in the table is used as the client's installed
        // version.
        for (const QString &version : VersionCases::invalid().mid(1))
            QTest::newRow(VersionCases::rowName(version)) << version;
    }

    // Neither an update nor "latest" can be said of a version that cannot be ordered.
    void installedVersionOutOfTheGrammar()
    {
        QFETCH(QString, installed);
        UpdateServer server(catalogue());
        QByteArray document;
        QString problem;
        // The version goes through query(), which escapes it, so the query itself is always
        // well-formed.
        QVERIFY(server.answer(query("chat", 1, installed), document, problem));
        QVERIFY2(document.contains("<request project=\"vesk\" name=\"chat\" "
                                   "type=\"plugin\"><noSuchUpdate/></request>"),
                 document.constData());
    }

    // A client that reports no version is offered the update, as before.
    void emptyInstalledVersionIsOfferedTheUpdate()
    {
        UpdateServer server(catalogue());
        // An empty version attribute is sent.
        QCOMPARE(offered(server, "chat", QString()), QByteArray("2.0"));
    }

    // Written in place, in two steps: the first half must never be offered, the whole is.
    void halfWrittenEntryIsNeverServed()
    {
        UpdateServer server(catalogue());
        QString error;
        QVERIFY(server.watchCatalogue(200, error));
        const QByteArray whole = entry("chat", "4.0");
        // The generation increases with each catalogue reload. Waiting for it to pass this value
        // shows that the half-written file was seen before the offer is checked.
        const quint64 before = server.catalogue().generation();
        QFile file(entryPath("vesk_chat_plugin-4.0.xml"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write(whole.left(whole.size() / 2)) > 0);
        // flush pushes the first half into the file so the watcher can read it.
        QVERIFY(file.flush());
        QTRY_VERIFY(server.catalogue().generation() > before);
        QCOMPARE(offered(server, "chat"), QByteArray("2.0"));
        QVERIFY(file.write(whole.mid(whole.size() / 2)) > 0);
        file.close();
        QTRY_COMPARE(offered(server, "chat"), QByteArray("4.0"));
    }

    void entryUnderATemporaryNameIsIgnored()
    {
        UpdateServer server(catalogue());
        QString error;
        QVERIFY(server.watchCatalogue(200, error));
        // Neither ".part" with a leading dot nor ".tmp" may be read as an entry.
        QVERIFY(
            TestFiles::write(entryPath(".vesk_chat_plugin-5.0.xml.part"), entry("chat", "5.0")));
        QVERIFY(TestFiles::write(entryPath("vesk_chat_plugin-5.0.xml.tmp"), entry("chat", "5.0")));
        const quint64 before = server.catalogue().generation();
        // This publication forces a reload, so the check that chat is still 2.0 happens after the
        // temporary files were scanned.
        QVERIFY(publish("vesk_voice_plugin-1.5.xml", entry("voice", "1.5")));
        QTRY_VERIFY(server.catalogue().generation() > before);
        QTRY_COMPARE(offered(server, "voice"), QByteArray("1.5"));
        QCOMPARE(offered(server, "chat"), QByteArray("2.0"));
        // Once it has its final name, the same content is offered.
        QVERIFY(QFile::rename(entryPath(".vesk_chat_plugin-5.0.xml.part"),
                              entryPath("vesk_chat_plugin-5.0.xml")));
        QTRY_COMPARE(offered(server, "chat"), QByteArray("5.0"));
    }

    // A catalogue directory switched for a new one (as a release is) never serves nothing.
    void replacedDirectoryIsFollowed()
    {
        UpdateServer server(catalogue());
        QString error;
        QVERIFY(server.watchCatalogue(200, error));
        const QString old = work->filePath(QStringLiteral("old"));
        const quint64 before = server.catalogue().generation();
        // While the directory is missing, the reload keeps the entries it already had, and 2.0
        // stays on offer.
        QVERIFY(QDir().rename(catalogue(), old));
        QTRY_VERIFY(server.catalogue().generation() > before);
        QCOMPARE(offered(server, "chat"), QByteArray("2.0"));
        QVERIFY(QDir().mkpath(catalogue()));
        QVERIFY(publish("vesk_chat_plugin-6.0.xml", entry("chat", "6.0")));
        QTRY_COMPARE(offered(server, "chat"), QByteArray("6.0"));
    }

    // Releases side by side and a symbolic link to the one in force, switched by rename.
    void switchedLinkIsFollowed()
    {
        const QString link = work->filePath(QStringLiteral("current"));
        // The server is given the link, not the directory.
        QVERIFY(QFile::link(catalogue(), link));
        UpdateServer server(link);
        QString error;
        QVERIFY(server.watchCatalogue(200, error));
        QCOMPARE(offered(server, "chat"), QByteArray("2.0"));
        const QString release = work->filePath(QStringLiteral("release2"));
        QVERIFY(TestFiles::write(release + QLatin1String("/vesk_chat_plugin-7.0.xml"),
                                 entry("chat", "7.0")));
        const QString next = work->filePath(QStringLiteral("next"));
        QVERIFY(QFile::link(release, next));
        // QFile::rename refuses an existing destination, so std::rename is used to replace the
        // link in one step with one that points to release2.
        QVERIFY(std::rename(QFile::encodeName(next).constData(),
                            QFile::encodeName(link).constData()) == 0);
        QTRY_COMPARE(offered(server, "chat"), QByteArray("7.0"));
        // voice 1.5 goes into the old directory and 1.6 into the new release. Expecting 1.6 shows
        // that the server watches the link's current target.
        QVERIFY(publish("vesk_voice_plugin-1.5.xml", entry("voice", "1.5")));
        QVERIFY(TestFiles::write(release + QLatin1String("/vesk_voice_plugin-1.6.xml"),
                                 entry("voice", "1.6")));
        QTRY_COMPARE(offered(server, "voice"), QByteArray("1.6"));
    }

    void silentConnectionTimesOut()
    {
        UpdateServer server(catalogue());
        ConnectionLoop::Limits limits;
        limits.queryTimeoutMs = 300;
        ServerThread running(server, limits);
        QTcpSocket silent;
        silent.connectToHost(QHostAddress::LocalHost, running.port());
        QVERIFY(silent.waitForConnected(5000));
        // An unfinished query, so only the query timeout can close the connection, and it is
        // logged exactly once.
        silent.write("<s><update>");
        QTRY_COMPARE(silent.state(), QAbstractSocket::UnconnectedState);
        QTRY_COMPARE(countLines(running.accessLog(), "status=timeout"), 1);
    }

    // Answers nobody reads stay within the budget and end at the time limit; meanwhile other
    // clients are served.
    void unreadAnswersAreBoundedInMemoryAndTime()
    {
        // Each "big" answer carries a 200000-byte changelog. With 60 copies per query, an answer
        // stays under the 16 MB answer cap but is far larger than what the buffers can hold.
        QVERIFY(publish("vesk_big_plugin-2.0.xml", entry("big", "2.0", QByteArray(200000, 'x'))));
        UpdateServer server(catalogue());
        server.setMaxAnswerBytes(16 * 1024 * 1024);
        ConnectionLoop::Limits limits;
        limits.answerTimeoutMs = 1500;
        // The limit on bytes the server buffers for all unread answers together.
        limits.maxBufferedBytes = 14 * 1024 * 1024;
        ServerThread running(server, limits);
        // 12 MB of answer each, of which the kernel's buffers take at most 4 MB: the first one
        // keeps at most 12 MB in the server, the second would bring that to 16 MB at least.
        const QByteArray huge = query("big", 60);
        const int first = stalledClient(running.port(), huge);
        const int second = stalledClient(running.port(), huge);
        QVERIFY(first >= 0 && second >= 0);
        // Only the second stalled client is refused because the buffers are full.
        QTRY_COMPARE(countLines(running.accessLog(), "the server's buffers are full"), 1);
        // While both stalled clients are open, a normal query is still answered.
        QVERIFY(exchange(running.port(), query("chat")).contains("<version>2.0</version>"));
        QTRY_COMPARE(countLines(running.accessLog(), "status=answered"), 1);
        // The first stalled answer is dropped at the time limit.
        QTRY_COMPARE(countLines(running.accessLog(), "answer not read within 1500 ms"), 1);
        close(first);
        close(second);
    }

    // At the connection limit, the oldest connection that has sent no query makes room.
    void servedClientsNeverWaitForIdleOnes()
    {
        UpdateServer server(catalogue());
        ConnectionLoop::Limits limits;
        // With eviction at 200 ms and a 60 s query timeout, the only way an idle connection can
        // close within the test is eviction.
        limits.maxConnections = 5;
        limits.evictAfterMs = 200;
        limits.queryTimeoutMs = 60000;
        ServerThread running(server, limits);
        QList<std::shared_ptr<QTcpSocket>> idle;
        // Five connected sockets that never send anything fill the server to its limit.
        for (int i = 0; i < limits.maxConnections; ++i) {
            idle << std::make_shared<QTcpSocket>();
            idle.last()->connectToHost(QHostAddress::LocalHost, running.port());
            QVERIFY(idle.last()->waitForConnected(5000));
        }
        // The extra client is served, and the first idle socket is closed to make room for it.
        QVERIFY(exchange(running.port(), query("chat")).contains("<version>2.0</version>"));
        QTRY_COMPARE(idle.first()->state(), QAbstractSocket::UnconnectedState);
        QTRY_COMPARE(countLines(running.accessLog(), "making room for a new connection"), 1);
    }

    void stopFinishesTheQueriesInFlight()
    {
        UpdateServer server(catalogue());
        // Held by pointer so the test can call stop() and then check finished() on the same
        // object.
        std::unique_ptr<ServerThread> running = std::make_unique<ServerThread>(server);
        QTcpSocket inFlight;
        inFlight.connectToHost(QHostAddress::LocalHost, running->port());
        QVERIFY(inFlight.waitForConnected(5000));
        const QByteArray whole = query("chat");
        // A partial query, so the connection is in the middle of a request when stop() is called.
        inFlight.write(whole.left(20));
        QVERIFY(inFlight.waitForBytesWritten(5000));
        running->stop();
        // stop() closes the listening socket, but the thread keeps running while a query is
        // unfinished.
        QTRY_VERIFY(!connects(running->port()));
        QVERIFY(!running->finished());
        // The rest of the query is still answered in full, and only after that does the thread
        // finish.
        inFlight.write(whole.mid(20));
        QByteArray answer;
        QTRY_VERIFY((answer += inFlight.readAll()).contains("</updates>"));
        QVERIFY(answer.contains("<version>2.0</version>"));
        QTRY_VERIFY(running->finished());
    }
};

QTEST_MAIN(TestUpdateServer)
#include "tst_updateserver.moc"
