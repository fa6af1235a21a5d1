/*
 * Tests how the update server splits clients between a held-back release and the one before it,
 * using a percentage share in each catalogue entry. Helpers build catalogue entries, update
 * queries and PROXY protocol headers, and reduce each answer to a version or a marker name. Each
 * test starts from a fresh temporary catalogue holding a 2.0 entry for everyone, published by
 * writing a file and then renaming it. Decisions are checked in process through
 * UpdateServer::answer and Catalogue::appendAnswer, then over real loopback connections to a
 * ServerThread, whose access log is counted line by line. Other tests run the packaging tool as a
 * child process and exercise ProxyHeader and TrustedBalancers directly.
 */
#include "Sandbox.h"
#include "ServerThread.h"
#include "TestFiles.h"

#include "Catalogue.h"
#include "EntryShare.h"
#include "PackageMaker.h"
#include "ProxyHeader.h"
#include "Rollout.h"
#include "SocketAddress.h"
#include "UpdateServer.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <cmath>
#include <memory>
#include <random>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The sample size for the share statistics; manyClients and one network route use multiples of it.
constexpr int Clients = 1000;

// Builds one catalogue entry for chat at the given version. The rollout element is written only
// when rollout is non-null, so a default QByteArray() means no share at all. QByteArray("") is
// empty but not null, so it still writes an empty <rollout></rollout>.
QByteArray entry(const char *version, const QByteArray &rollout = QByteArray())
{
    QByteArray text = QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                 "<update project=\"vesk\" name=\"chat\" type=\"plugin\">\n"
                                 "    <version>") +
                      version + "</version>\n    <link>http://localhost/chat-" + version +
                      ".zip</link>\n";
    // isNull rather than isEmpty is what lets the "empty" row of malformedShareLeavesTheEntryOut
    // publish an empty rollout element.
    if (!rollout.isNull())
        text += "    <rollout>" + rollout + "</rollout>\n";
    return text + "</update>\n";
}

// Builds the query a client sends, reporting the given installed version of chat.
QByteArray query(const char *installed = "1.0")
{
    return QByteArray("<s><update><component project='vesk' name='chat' type='plugin' "
                      "version='") +
           installed + "' /></update></s>";
}

// The version an answer offers, or the name of its marker.
QByteArray outcomeOf(const QByteArray &answer)
{
    // The offset of 9 is the length of "<version>". The mid call takes the text between the first
    // opening tag and the first closing tag.
    const qsizetype start = answer.indexOf("<version>");
    if (start >= 0)
        return answer.mid(start + 9, answer.indexOf("</version>") - start - 9);
    // When no version is offered, the answer is matched against each self-closing marker in turn,
    // and the first one found is returned.
    for (const char *marker : {"latest", "noSuchUpdate", "noSuchComponent"}) {
        if (answer.contains(QByteArray("<") + marker + "/>"))
            return marker;
    }
    // Returned when the answer holds neither a version nor a marker. This covers an empty reply
    // from a closed connection.
    return "<no answer>";
}

// Parses a host and port into a socket address through SocketAddress::parse, stopping the whole
// run on failure. Port 0 is used where only the host matters.
sockaddr_storage address(const QString &host, quint16 port = 0)
{
    sockaddr_storage parsed;
    socklen_t length;
    // IPv6 hosts are bracketed so that the port separator cannot be read as part of the address.
    // %2 is left open for the port, which the next line fills in.
    const QString text = host.contains(QLatin1Char(':')) ? QStringLiteral("[%1]:%2").arg(host)
                                                         : QStringLiteral("%1:%2").arg(host);
    if (!SocketAddress::parse(text.arg(port), parsed, length))
        qFatal("not an address: %s", qPrintable(host));
    return parsed;
}

// Clients as they come from anywhere: IPv4 addresses and, one in four, IPv6 networks.
QList<QString> simulatedClients(int count)
{
    // The fixed seed gives the same client list on every run and in every test, which makes share
    // counts repeatable and lets one test re-ask the same clients.
    std::mt19937 random(2026);
    // Octets run from 1 to 254, so the network address 0 and the broadcast address 255 are never
    // generated.
    std::uniform_int_distribution<int> byte(1, 254);
    std::uniform_int_distribution<int> word(0, 0xffff);
    QList<QString> clients;
    for (int i = 0; i < count; ++i) {
        // Every fourth client (indices 3, 7, 11, ...) is an IPv6 address in the 2001:db8
        // documentation prefix. The rest are IPv4.
        if (i % 4 == 3)
            clients << QStringLiteral("2001:db8:%1:%2::%3")
                           .arg(word(random), 0, 16)
                           .arg(word(random), 0, 16)
                           .arg(word(random), 0, 16);
        else
            clients << QStringLiteral("%1.%2.%3.%4")
                           .arg(byte(random))
                           .arg(byte(random))
                           .arg(byte(random))
                           .arg(byte(random));
    }
    return clients;
}

// A hundred times as many, read once for every test that needs them.
const QList<Rollout::Client> &manyClients()
{
    // A function-local static, so the 100,000 addresses are generated and converted to
    // Rollout::Client on first use only. Later data rows of shareOfClients reuse them.
    static const QList<Rollout::Client> clients = [] {
        QList<Rollout::Client> read;
        for (const QString &client : simulatedClients(100 * Clients))
            read << Rollout::client(address(client));
        return read;
    }();
    return clients;
}

// Builds a text PROXY header naming the client as source, port 40000, to port 443 on loopback. The
// protocol word and the destination follow the client's address family.
QByteArray proxyV1(const QString &client)
{
    const bool v6 = client.contains(QLatin1Char(':'));
    return QStringLiteral("PROXY %1 %2 %3 40000 443\r\n")
        .arg(v6 ? QLatin1String("TCP6") : QLatin1String("TCP4"), client,
             v6 ? QLatin1String("::1") : QLatin1String("127.0.0.1"))
        .toLatin1();
}

// Builds a binary PROXY version 2 header. By default the command byte is 0x21, which means version
// 2 with the PROXY command. Other values are used to test LOCAL (0x20) and an unknown version
// (0x31).
QByteArray proxyV2(const QString &client, unsigned char command = 0x21)
{
    const sockaddr_storage parsed = address(client, 40000);
    // The fixed 12-byte protocol signature. The explicit length is needed because the signature
    // contains a zero byte.
    QByteArray header("\r\n\r\n\0\r\nQUIT\n", 12);
    header += char(command);
    QByteArray addresses;
    if (parsed.ss_family == AF_INET) {
        // 0x11 marks an IPv4 stream; 0x21 marks an IPv6 stream.
        header += char(0x11);
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(parsed);
        addresses.append(reinterpret_cast<const char *>(&v4.sin_addr), 4);
        addresses += QByteArray("\x7f\0\0\x01", 4);
        // sin_port is already in network byte order after parsing, so its two bytes are copied as
        // they are to give source port 40000.
        addresses.append(reinterpret_cast<const char *>(&v4.sin_port), 2);
    } else {
        header += char(0x21);
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(parsed);
        addresses.append(reinterpret_cast<const char *>(&v6.sin6_addr), 16);
        addresses += QByteArray(15, '\0') + '\x01';
        addresses.append(reinterpret_cast<const char *>(&v6.sin6_port), 2);
    }
    // Destination port 443 in big-endian order.
    addresses += QByteArray("\x01\xbb", 2);
    // A TLV, as HAProxy adds them: skipped by its length.
    addresses += QByteArray("\x05\x00\x03xyz", 6);
    char length[2];
    // The address block length is a 16-bit big-endian field placed before the block, after the
    // command and family bytes.
    qToBigEndian<quint16>(quint16(addresses.size()), length);
    return header + QByteArray(length, 2) + addresses;
}

// Everything a server sends on one connection, made from a given local address, until it closes.
QByteArray exchangeFrom(const QString &source, quint16 port, const QByteArray &bytes)
{
    const sockaddr_storage local = address(source);
    const sockaddr_storage server = address(QStringLiteral("127.0.0.1"), port);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QByteArray answer;
    // Only IPv4 sockets are made here, so every length is sizeof(sockaddr_in). Failing to create,
    // bind, connect or send the whole request gives the "<no connection>" answer.
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof(sockaddr_in)) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr *>(&server), sizeof(sockaddr_in)) != 0 ||
        send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) != bytes.size()) {
        answer = "<no connection>";
    } else {
        char chunk[4096];
        pollfd readable = {fd, POLLIN, 0};
        ssize_t size;
        // Reads until the server closes (recv returns 0), an error occurs, or 10 seconds pass
        // without data. The server's close is what ends a normal exchange.
        while (poll(&readable, 1, 10000) > 0 && (size = recv(fd, chunk, sizeof chunk, 0)) > 0)
            answer.append(chunk, size);
    }
    if (fd >= 0)
        close(fd);
    return answer;
}

int countLines(const QByteArray &log, const QByteArray &needle)
{
    // Counts lines, not matches: a line holding the needle twice still counts once.
    int count = 0;
    for (const QByteArray &line : log.split('\n'))
        count += line.contains(needle) ? 1 : 0;
    return count;
}

} // namespace

// Each slot runs with a fresh catalogue directory from init(). The tests build their own
// UpdateServer, and where the network is involved, their own ServerThread.
class TestRollout : public QObject
{
    Q_OBJECT

private:
    Sandbox sandbox;
    // Replaced in init() before every test, so the previous temporary directory and its catalogue
    // are removed between tests.
    std::unique_ptr<QTemporaryDir> work;

    QString catalogue() const { return work->filePath(QStringLiteral("catalogue")); }

    // Writes the content to a hidden dot-file in the catalogue, then renames it over the real
    // name. A watching server therefore sees either the old entry or the whole new one, never a
    // half-written file. Returns false if either step fails.
    bool publish(const char *file, const QByteArray &content)
    {
        const QString partial = catalogue() + QLatin1String("/.") + QLatin1String(file);
        return TestFiles::write(partial, content) &&
               ::rename(QFile::encodeName(partial).constData(),
                        QFile::encodeName(catalogue() + QLatin1Char('/') + QLatin1String(file))
                            .constData()) == 0;
    }

    // Asks the server directly, without a socket, what it would answer this client. The result is
    // the offered version, a marker, or "<refused>" when answer() returns false. The other tests
    // use it as the expected outcome.
    static QByteArray decision(const UpdateServer &server, const QString &client,
                               const char *installed = "1.0")
    {
        QByteArray document;
        QString problem;
        UpdateServer::Tally tally;
        if (!server.answer(query(installed), Rollout::client(address(client)), document, problem,
                           tally))
            return "<refused>";
        return outcomeOf(document);
    }

private slots:
    // Publishes 2.0 without a rollout element, so every test begins with a release offered to
    // every client.
    void init()
    {
        work = std::make_unique<QTemporaryDir>();
        QVERIFY(QDir().mkpath(catalogue()));
        QVERIFY(publish("vesk_chat_plugin-2.0.xml", entry("2.0")));
    }

    void shareOfClients_data()
    {
        QTest::addColumn<QByteArray>("rollout");
        QTest::addColumn<double>("percent");
        QTest::newRow("0") << QByteArray("0") << 0.0;
        QTest::newRow("1") << QByteArray("1") << 1.0;
        QTest::newRow("10") << QByteArray("10") << 10.0;
        QTest::newRow("12.5") << QByteArray("12.5") << 12.5;
        QTest::newRow("25") << QByteArray("25") << 25.0;
        QTest::newRow("50") << QByteArray("50") << 50.0;
        QTest::newRow("75") << QByteArray("75") << 75.0;
        QTest::newRow("90") << QByteArray("90") << 90.0;
        QTest::newRow("99.99") << QByteArray("99.99") << 99.99;
        QTest::newRow("100") << QByteArray("100") << 100.0;
        // With no rollout element, the release counts as offered to everyone.
        QTest::newRow("absent") << QByteArray() << 100.0;
    }

    // Of many clients, the share set is offered the new release and the others the one
    // before; each client keeps its answer. A fair hash gives 1,000 clients a binomial share:
    // its standard deviation at 50 % is 1.6 points, so they are held to 3.5 of those, and a
    // hundred times as many clients, whose deviation is ten times smaller, likewise (about
    // half a point).
    void shareOfClients()
    {
        QFETCH(QByteArray, rollout);
        QFETCH(double, percent);
        // 2.1 joins the 2.0 from init. A client in the share gets 2.1; any other client falls back
        // to 2.0, since installed is 1.0.
        QVERIFY(publish("vesk_chat_plugin-2.1.xml", entry("2.1", rollout)));
        UpdateServer server(catalogue());
        int offered = 0;
        for (const QString &client : simulatedClients(Clients)) {
            const QByteArray answer = decision(server, client);
            QVERIFY2(answer == "2.1" || answer == "2.0", answer.constData());
            offered += answer == "2.1" ? 1 : 0;
            // Asking the same client again must give the same answer, so the share is decided from
            // the client's address alone.
            QCOMPARE(decision(server, client), answer);
        }
        // Allowed error in percentage points: 3.5 standard deviations of a binomial share. At 50 %
        // with 1,000 clients, sqrt(0.5*0.5/1000) = 0.0158, giving 3.5 * 1.58 ≈ 5.5 points; with
        // 100,000 clients it is about 0.55. At 0 and 100 the allowance is 0, so only an exact
        // share passes.
        const auto deviation = [percent](int clients) {
            return 3.5 * 100.0 * std::sqrt(percent / 100 * (1 - percent / 100) / clients);
        };
        const double share = 100.0 * offered / Clients;
        QVERIFY2(qAbs(share - percent) <= deviation(Clients),
                 qPrintable(QStringLiteral("%1 % of %2 clients offered for a share of %3 %")
                                .arg(share)
                                .arg(Clients)
                                .arg(percent)));
        // The larger sample bypasses the query parser and asks the loaded catalogue directly,
        // which keeps 100,000 decisions fast.
        const Catalogue &published = *server.catalogue().current();
        int many = 0;
        for (const Rollout::Client &client : manyClients()) {
            QByteArray document;
            // With 2.0 reported as installed, only 2.1 could be offered, and the count is held to
            // the share. A true return therefore stands for an offer of 2.1.
            many +=
                published.appendAnswer(document, "vesk", "chat", "plugin", "2.0", client) ? 1 : 0;
        }
        const double manyShare = 100.0 * many / (100 * Clients);
        QVERIFY2(qAbs(manyShare - percent) <= deviation(100 * Clients),
                 qPrintable(QStringLiteral("%1 % of %2 clients offered for a share of %3 %")
                                .arg(manyShare)
                                .arg(100 * Clients)
                                .arg(percent)));
        // Repeats the exact check for the ends, so a 0 or 100 share that is off by even one client
        // is reported by value.
        if (percent == 0.0 || percent == 100.0) {
            QCOMPARE(share, percent);
            QCOMPARE(manyShare, percent);
        }
    }

    // Each larger share must offer 2.1 to every client the smaller one did, plus at least one
    // more. Raising a share never takes an offer back. At 100 all 1,000 clients are offered.
    void raisingTheShareOnlyAddsClients()
    {
        QSet<QString> before;
        for (const char *share : {"5", "20", "20.5", "50", "80", "100"}) {
            // Built in memory, without a file, so that parseShare alone turns the text into the
            // entry's share.
            Catalogue::Entry release{QStringLiteral("vesk"),
                                     QStringLiteral("chat"),
                                     QStringLiteral("plugin"),
                                     {{QStringLiteral("version"), QStringLiteral("2.1")}}};
            QVERIFY(Rollout::parseShare(QString::fromLatin1(share), release.share));
            const Catalogue published({release});
            QSet<QString> offered;
            for (const QString &client : simulatedClients(Clients)) {
                QByteArray document;
                if (published.appendAnswer(document, "vesk", "chat", "plugin", "1.0",
                                           Rollout::client(address(client))))
                    offered << client;
            }
            QVERIFY2(offered.contains(before), share);
            // Also holds for the step from 20 to 20.5: half a point of 1,000 clients is about five
            // more, so at least one new client is expected.
            QVERIFY2(offered.size() > before.size(), share);
            before = offered;
        }
        QCOMPARE(before.size(), Clients);
    }

    void answerForClientsOutsideTheShare_data()
    {
        // Each item is "version:share"; an empty share publishes the entry without a rollout
        // element.
        QTest::addColumn<QByteArrayList>("entries"); // version:share
        QTest::addColumn<QByteArray>("installed");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("the release before")
            << QByteArrayList{"2.0:", "2.1:0"} << QByteArray("1.0") << QByteArray("2.0");
        // Several held-back releases still fall back to the newest release offered to everyone.
        QTest::newRow("two releases held back")
            << QByteArrayList{"2.0:", "2.1:0", "2.2:0"} << QByteArray("1.0") << QByteArray("2.0");
        // When the installed version is already the newest one this client may have, the answer is
        // the latest marker, not an older version.
        QTest::newRow("installed is the newest it may have")
            << QByteArrayList{"2.0:", "2.1:0"} << QByteArray("2.0") << QByteArray("latest");
        QTest::newRow("installed is newer than it may have")
            << QByteArrayList{"2.0:", "2.1:0"} << QByteArray("2.1") << QByteArray("latest");
        // If no entry is offered to everyone and the only one is held back from this client, the
        // answer is noSuchUpdate.
        QTest::newRow("no entry for it")
            << QByteArrayList{"2.1:0"} << QByteArray("1.0") << QByteArray("noSuchUpdate");
        // The fallback can be any version newer than the installed one; it does not have to be the
        // release just before.
        QTest::newRow("an older entry for everyone under one held back")
            << QByteArrayList{"1.5:", "2.1:0"} << QByteArray("1.0") << QByteArray("1.5");
    }

    void answerForClientsOutsideTheShare()
    {
        QFETCH(QByteArrayList, entries);
        QFETCH(QByteArray, installed);
        QFETCH(QByteArray, expected);
        // Removes init's 2.0 so that each row's catalogue holds only its own entries.
        QVERIFY(QFile::remove(catalogue() + QLatin1String("/vesk_chat_plugin-2.0.xml")));
        for (const QByteArray &one : std::as_const(entries)) {
            const QByteArrayList parts = one.split(':');
            const QByteArray file = "vesk_chat_plugin-" + parts[0] + ".xml";
            QVERIFY(publish(file.constData(), entry(parts[0].constData(),
                                                    parts[1].isEmpty() ? QByteArray() : parts[1])));
        }
        UpdateServer server(catalogue());
        // Share 0 keeps every client outside, so twenty clients are enough to check that the
        // answer is the same for all of them.
        for (const QString &client : simulatedClients(20))
            QCOMPARE(decision(server, client, installed.constData()), expected);
    }

    void malformedShareLeavesTheEntryOut_data()
    {
        QTest::addColumn<QByteArray>("rollout");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("whole") << QByteArray("30") << true;
        // Up to two decimals are accepted. mkpackageSetsAndChangesTheShare reads "10" as 1000,
        // which shows shares are kept in hundredths of a percent.
        QTest::newRow("two decimals") << QByteArray("0.25") << true;
        QTest::newRow("white space") << QByteArray("\n  40\n") << true;
        // An empty but present element counts as malformed; it is not the same as having no
        // element.
        QTest::newRow("empty") << QByteArray("") << false;
        QTest::newRow("word") << QByteArray("half") << false;
        QTest::newRow("above 100") << QByteArray("100.5") << false;
        QTest::newRow("negative") << QByteArray("-5") << false;
        QTest::newRow("plus") << QByteArray("+5") << false;
        QTest::newRow("three decimals") << QByteArray("12.125") << false;
        QTest::newRow("exponent") << QByteArray("1e1") << false;
        QTest::newRow("percent sign") << QByteArray("10%") << false;
        // Each refused form is rejected outright, never rounded or clipped into range.
        QTest::newRow("point alone") << QByteArray("5.") << false;
    }

    // A share that cannot be read leaves the entry out: offering it to everyone could be the
    // very mistake the share was meant to prevent.
    void malformedShareLeavesTheEntryOut()
    {
        QFETCH(QByteArray, rollout);
        QFETCH(bool, accepted);
        QVERIFY(publish("vesk_chat_plugin-2.1.xml", entry("2.1", rollout)));
        UpdateServer server(catalogue());
        const QStringList problems = server.catalogue().problems();
        // A good entry sits beside init's 2.0 (2 entries); a refused one leaves only 2.0 and
        // exactly one problem naming the file and its rollout.
        QCOMPARE(server.catalogue().current()->entries(), accepted ? 2 : 1);
        QCOMPARE(problems.size(), accepted ? 0 : 1);
        if (!accepted)
            QVERIFY2(
                problems.first().startsWith(QLatin1String("vesk_chat_plugin-2.1.xml: rollout")),
                qPrintable(problems.first()));
    }

    // Share 0 halts a release at the next reading of the catalogue, within a second; raising
    // it again offers it again.
    void shareChangesAtTheNextReload()
    {
        QVERIFY(publish("vesk_chat_plugin-2.1.xml", entry("2.1")));
        UpdateServer server(catalogue());
        QString error;
        // Starts watching the catalogue for changes. Each step below allows 1,000 ms for the
        // change to reach answers.
        QVERIFY(server.watchCatalogue(500, error));
        const QList<QString> clients = simulatedClients(50);
        const auto offeredNew = [&] {
            int count = 0;
            for (const QString &client : clients)
                count += decision(server, client) == "2.1" ? 1 : 0;
            return count;
        };
        // Without a rollout element, all 50 clients get 2.1.
        QCOMPARE(offeredNew(), 50);
        // The rename inside publish replaces the file in one step, so the watcher reloads a
        // complete entry.
        QVERIFY(publish("vesk_chat_plugin-2.1.xml", entry("2.1", "0")));
        QTRY_COMPARE_WITH_TIMEOUT(offeredNew(), 0, 1000);
        QVERIFY(publish("vesk_chat_plugin-2.1.xml", entry("2.1", "100")));
        QTRY_COMPARE_WITH_TIMEOUT(offeredNew(), 50, 1000);
    }

    // vesk-mkpackage publishes with a share and changes it in place, atomically: the running
    // server takes each change at its next reading, within a second.
    void mkpackageSetsAndChangesTheShare()
    {
        const QString payload = work->filePath(QStringLiteral("payload"));
        QVERIFY(TestFiles::write(payload + QLatin1String("/lib/chat.so")));
        // Runs the packaging tool for chat 2.1 into this test's catalogue, adding the given
        // arguments. It merges stdout and stderr into output when asked, and returns the exit
        // code, or -1 if the tool did not exit normally.
        const auto mkpackage = [&](const QStringList &arguments, QByteArray *output = nullptr) {
            QProcess tool;
            tool.start(QStringLiteral(VESK_MKPACKAGE),
                       QStringList{QStringLiteral("--name"), QStringLiteral("chat"),
                                   QStringLiteral("--type"), QStringLiteral("plugin"),
                                   QStringLiteral("--version"), QStringLiteral("2.1"),
                                   QStringLiteral("--catalogue"), catalogue(),
                                   QStringLiteral("--packages"),
                                   work->filePath(QStringLiteral("www"))} +
                           arguments);
            tool.waitForFinished(30000);
            if (output)
                *output = tool.readAllStandardOutput() + tool.readAllStandardError();
            return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
        };
        QByteArray said;
        // Publishing with a payload and a 10 % share. The next check shows 10 read as 1000, in
        // hundredths of a percent.
        QCOMPARE(mkpackage({QStringLiteral("--payload"), payload, QStringLiteral("--rollout"),
                            QStringLiteral("10")},
                           &said),
                 0);
        const QString entryPath = catalogue() + QLatin1String("/vesk_chat_plugin-2.1.xml");
        Catalogue::Entry published;
        QString problem;
        QCOMPARE(Catalogue::readEntry(entryPath, published, problem), Catalogue::EntryRead::Read);
        QCOMPARE(published.share, 1000);

        UpdateServer server(catalogue());
        QString error;
        QVERIFY(server.watchCatalogue(500, error));
        const QList<QString> clients = simulatedClients(200);
        const auto offeredNew = [&] {
            int count = 0;
            for (const QString &client : clients)
                count += decision(server, client) == "2.1" ? 1 : 0;
            return count;
        };
        // About 20 of the 200 clients are expected at 10 %. Anything from 1 to 49 passes; 0 or 50
        // and over fails.
        QVERIFY(offeredNew() > 0 && offeredNew() < 50);
        // Without --payload, the tool only rewrites the share of the published entry.
        QCOMPARE(mkpackage({QStringLiteral("--rollout"), QStringLiteral("0")}, &said), 0);
        QVERIFY2(said.contains("chat 2.1 offered to 0 % of the clients"), said.constData());
        QTRY_COMPARE_WITH_TIMEOUT(offeredNew(), 0, 1000);
        QCOMPARE(mkpackage({QStringLiteral("--rollout"), QStringLiteral("100")}), 0);
        QTRY_COMPARE_WITH_TIMEOUT(offeredNew(), clients.size(), 1000);

        // Everything but the share stays as it was published.
        Catalogue::Entry changed;
        QCOMPARE(Catalogue::readEntry(entryPath, changed, problem), Catalogue::EntryRead::Read);
        QCOMPARE(changed.share, Rollout::Everyone);
        // The rollout field is dropped from both copies before comparing, so any change to any
        // other field shows up.
        changed.fields.remove(QStringLiteral("rollout"));
        published.fields.remove(QStringLiteral("rollout"));
        QCOMPARE(changed.fields, published.fields);
        // Exactly two files, 2.0 and 2.1, with hidden files included. No temporary file from the
        // rewrites may be left behind.
        QCOMPARE(QDir(catalogue()).entryList(QDir::Files | QDir::Hidden).size(), 2);

        // Refusals change nothing.
        const QByteArray before = TestFiles::read(entryPath);
        // Out-of-range and unreadable percentages are refused with exit code 1 and a message
        // naming --rollout.
        for (const char *share : {"150", "half", "-1"}) {
            QCOMPARE(mkpackage({QStringLiteral("--rollout"), QLatin1String(share)}, &said), 1);
            QVERIFY2(said.contains("--rollout wants a percentage"), said.constData());
        }
        // A share cannot be set for a version that has no entry yet.
        QCOMPARE(mkpackage({QStringLiteral("--version"), QStringLiteral("2.2"),
                            QStringLiteral("--rollout"), QStringLiteral("5")},
                           &said),
                 1);
        QVERIFY2(said.contains("publish it first"), said.constData());
        // A bad share refuses the whole publication: no 2.3 entry is written, as the file count
        // afterwards shows.
        QCOMPARE(
            mkpackage({QStringLiteral("--payload"), payload, QStringLiteral("--version"),
                       QStringLiteral("2.3"), QStringLiteral("--rollout"), QStringLiteral("abc")}),
            1);
        // The refused calls did not touch the 2.1 entry's bytes.
        QCOMPARE(TestFiles::read(entryPath), before);
        QCOMPARE(QDir(catalogue()).entryList(QDir::Files | QDir::Hidden).size(), 2);
    }

    void clientsOverTheNetwork_data()
    {
        QTest::addColumn<QString>("route");
        QTest::newRow("PROXY version 1") << QStringLiteral("v1");
        QTest::newRow("PROXY version 2") << QStringLiteral("v2");
        QTest::newRow("direct") << QStringLiteral("direct");
    }

    // Over real connections each client gets what the server decides for its address, named
    // by a trusted balancer or its own: the same whichever way it comes, at every query.
    void clientsOverTheNetwork()
    {
        QFETCH(QString, route);
        QVERIFY(publish("vesk_chat_plugin-2.1.xml", entry("2.1", "50")));
        UpdateServer server(catalogue());
        ServerThread::Setup setup;
        QString error;
        QVERIFY(setup.balancers.add(QStringLiteral("127.0.0.2/32"), error));
        ServerThread running(server, setup);
        // Direct clients can only be local: 127.0.0.0/8 is all this machine's.
        QList<QString> clients;
        if (route == QLatin1String("direct")) {
            for (int i = 0; i < 250; ++i)
                clients << QStringLiteral("127.0.%1.%2").arg(10 + i / 200).arg(1 + i % 200);
        } else {
            // Through a balancer, any address can be named, so the simulated clients are used,
            // with the loopback ones added after them.
            clients = simulatedClients(Clients);
            for (int i = 0; i < 250; ++i)
                clients << QStringLiteral("127.0.%1.%2").arg(10 + i / 200).arg(1 + i % 200);
        }
        int offered = 0;
        for (const QString &client : std::as_const(clients)) {
            const QByteArray header = route == QLatin1String("v1")   ? proxyV1(client)
                                      : route == QLatin1String("v2") ? proxyV2(client)
                                                                     : QByteArray();
            // With a header, the connection comes from the balancer and the header names the
            // client; directly, the client's own address is the source.
            const QString from = header.isEmpty() ? client : QStringLiteral("127.0.0.2");
            // The in-process decision for the client's own address is the expected answer,
            // whichever route carries the query.
            const QByteArray expected = decision(server, client);
            // Two queries per client, so both log lines and the repeatability of the answer are
            // covered.
            for (int repeat = 0; repeat < 2; ++repeat)
                QCOMPARE(outcomeOf(exchangeFrom(from, running.port(), header + query())), expected);
            offered += expected == "2.1" ? 1 : 0;
        }
        // Both answers were given.
        QVERIFY(offered > 0 && offered < clients.size());
        // The log is written as connections finish, so it is polled until every query has a line.
        QTRY_COMPARE(countLines(running.accessLog(), "status=answered"), 2 * clients.size());
        const QByteArray log = running.accessLog();
        if (route == QLatin1String("direct")) {
            QCOMPARE(countLines(log, " via="), 0);
            QCOMPARE(countLines(log, "peer=127.0.10.1:"), 2);
        } else {
            QCOMPARE(countLines(log, " via=127.0.0.2:"), 2 * clients.size());
            // The first client is IPv4, and the fourth, at index 3, is IPv6. Each must be logged
            // twice under its header-named address and port 40000, with the balancer as via.
            for (const QString &client : {clients.first(), clients.at(3)})
                QCOMPARE(countLines(log, "peer=" + SocketAddress::text(address(client, 40000)) +
                                             " via=127.0.0.2:"),
                         2);
        }
    }

    void proxyHeadersAreBelievedFromTrustedBalancersOnly_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QByteArray>("bytes");
        // Text expected in the access log line for the refused connection.
        QTest::addColumn<QByteArray>("logged"); // in the access log line; empty: answered
        const QByteArray v1 = proxyV1(QStringLiteral("203.0.113.7"));
        const QByteArray v2 = proxyV2(QStringLiteral("203.0.113.7"));
        const QString trusted = QStringLiteral("127.0.0.2");
        const QString stranger = QStringLiteral("127.0.0.3");
        QTest::newRow("version 1 from a stranger")
            << stranger << v1 + query() << QByteArray("peer=127.0.0.3:");
        QTest::newRow("version 2 from a stranger")
            << stranger << v2 + query() << QByteArray("peer=127.0.0.3:");
        QTest::newRow("version 2 naming an IPv6 client from a stranger")
            << stranger << proxyV2(QStringLiteral("2001:db8::7")) + query()
            << QByteArray("peer=127.0.0.3:");
        QTest::newRow("no header from the balancer")
            << trusted << query() << QByteArray("no PROXY protocol header");
        // The second header is not a query, so the connection is refused. The first header was
        // still believed, so the peer is its client.
        QTest::newRow("two headers from the balancer")
            << trusted << v1 + v1 + query() << QByteArray("peer=203.0.113.7:40000 via=127.0.0.2:");
        QTest::newRow("malformed version 1")
            << trusted << "PROXY TCP4 203.0.113.999 127.0.0.1 1 443\r\n" + query()
            << QByteArray("malformed PROXY header");
        QTest::newRow("version 1 without its line end")
            << trusted << "PROXY TCP4 203.0.113.7 127.0.0.1 1 443 " + QByteArray(120, 'x')
            << QByteArray("PROXY header longer than");
        // 0x31 has version 3 in its high nibble, which the reader rejects.
        QTest::newRow("version 2 of another version")
            << trusted << proxyV2(QStringLiteral("203.0.113.7"), 0x31) + query()
            << QByteArray("unknown version");
    }

    // A stranger's header is refused: believed, it would let any client choose its address
    // and so its share.
    void proxyHeadersAreBelievedFromTrustedBalancersOnly()
    {
        QFETCH(QString, from);
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, logged);
        UpdateServer server(catalogue());
        ServerThread::Setup setup;
        QString error;
        QVERIFY(setup.balancers.add(QStringLiteral("127.0.0.2"), error));
        ServerThread running(server, setup);
        // Every row is refused: the server closes without sending anything.
        QCOMPARE(exchangeFrom(from, running.port(), bytes), QByteArray());
        QTRY_COMPARE(countLines(running.accessLog(), "status=refused"), 1);
        QVERIFY2(running.accessLog().contains(logged), running.accessLog().constData());
        // A stranger's header must not be believed even far enough to log the client it names,
        // IPv4 or IPv6.
        if (from != QLatin1String("127.0.0.2"))
            QVERIFY(!running.accessLog().contains("203.0.113.7") &&
                    !running.accessLog().contains("2001:db8"));
    }

    void proxyHeaderArrivesInPieces_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QString>("client");
        QTest::newRow("version 1, IPv4")
            << proxyV1(QStringLiteral("203.0.113.7")) << QStringLiteral("203.0.113.7");
        QTest::newRow("version 1, IPv6")
            << proxyV1(QStringLiteral("2001:db8::7")) << QStringLiteral("2001:db8::7");
        QTest::newRow("version 2, IPv4")
            << proxyV2(QStringLiteral("203.0.113.7")) << QStringLiteral("203.0.113.7");
        QTest::newRow("version 2, IPv6")
            << proxyV2(QStringLiteral("2001:db8::7")) << QStringLiteral("2001:db8::7");
    }

    // However the bytes are cut, the header is read once it is whole, and no further.
    void proxyHeaderArrivesInPieces()
    {
        QFETCH(QByteArray, header);
        QFETCH(QString, client);
        // Every prefix, from the empty one to one byte short, is Incomplete: never Read too early,
        // and never reported as malformed.
        for (qsizetype size = 0; size < header.size(); ++size) {
            sockaddr_storage source{};
            qsizetype length = -1;
            QString problem;
            QCOMPARE(ProxyHeader::read(header.left(size), source, length, problem),
                     ProxyHeader::Status::Incomplete);
        }
        sockaddr_storage source{};
        qsizetype length = -1;
        QString problem;
        QCOMPARE(ProxyHeader::read(header + query(), source, length, problem),
                 ProxyHeader::Status::Read);
        // Once whole, the header is Read, and length is exactly its size. The query after it is
        // left for the server.
        QCOMPARE(length, header.size());
        // Both header builders name port 40000, so the parsed source must equal the client at that
        // port.
        QCOMPARE(SocketAddress::text(source), SocketAddress::text(address(client, 40000)));
    }

    void balancersOwnConnectionsKeepItsAddress_data()
    {
        QTest::addColumn<QByteArray>("header");
        // UNKNOWN and LOCAL name no client. The connection is then taken as the balancer's own.
        QTest::newRow("version 1 UNKNOWN") << QByteArray("PROXY UNKNOWN\r\n");
        // 0x20 is version 2 with the LOCAL command. The address block that follows does not apply.
        QTest::newRow("version 2 LOCAL") << proxyV2(QStringLiteral("203.0.113.7"), 0x20);
    }

    void balancersOwnConnectionsKeepItsAddress()
    {
        QFETCH(QByteArray, header);
        UpdateServer server(catalogue());
        ServerThread::Setup setup;
        QString error;
        // A /24 covers the sending address 127.0.0.2.
        QVERIFY(setup.balancers.add(QStringLiteral("127.0.0.0/24"), error));
        ServerThread running(server, setup);
        // The answer is 2.0 because only init's entry exists. The balancer itself is the client.
        QCOMPARE(
            outcomeOf(exchangeFrom(QStringLiteral("127.0.0.2"), running.port(), header + query())),
            QByteArray("2.0"));
        QTRY_COMPARE(countLines(running.accessLog(), "peer=127.0.0.2:"), 1);
        // No via field is logged, because no other client was named.
        QCOMPARE(countLines(running.accessLog(), "via="), 0);
    }

    void proxyFromTakesNetworks_data()
    {
        QTest::addColumn<QString>("network");
        QTest::addColumn<QString>("inside");
        QTest::addColumn<QString>("outside");
        QTest::newRow("IPv4 network") << QStringLiteral("10.0.0.0/8")
                                      << QStringLiteral("10.200.0.1") << QStringLiteral("11.0.0.1");
        QTest::newRow("single IPv4") << QStringLiteral("10.0.0.10") << QStringLiteral("10.0.0.10")
                                     << QStringLiteral("10.0.0.11");
        QTest::newRow("IPv6 network")
            << QStringLiteral("2001:db8::/64") << QStringLiteral("2001:db8::5")
            << QStringLiteral("2001:db8:0:1::5");
        QTest::newRow("IPv4-mapped") << QStringLiteral("::ffff:10.0.0.0/104")
                                     << QStringLiteral("10.1.2.3") << QStringLiteral("11.1.2.3");
    }

    void proxyFromTakesNetworks()
    {
        QFETCH(QString, network);
        QFETCH(QString, inside);
        QFETCH(QString, outside);
        TrustedBalancers balancers;
        QString error;
        QVERIFY2(balancers.add(network, error), qPrintable(error));
        QVERIFY(balancers.contains(address(inside)));
        QVERIFY(!balancers.contains(address(outside)));
    }

    void proxyFromRefusesWhatIsNoNetwork()
    {
        // Each text is refused, and the error names the --proxy-from option: an empty text,
        // prefixes too long for the family, two slashes, a host name, and a prefix with no
        // address.
        for (const char *text :
             {"", "10.0.0.0/33", "10.0.0.0/8/8", "example.org", "::1/129", "/8"}) {
            TrustedBalancers balancers;
            QString error;
            QVERIFY2(!balancers.add(QLatin1String(text), error), text);
            QVERIFY(error.contains(QLatin1String("--proxy-from")));
        }
    }

    // An IPv4 client of a dual-stack socket (as the socket unit makes it) is the IPv4 client:
    // logged so and given the IPv4 client's share.
    void dualStackClientsAreIPv4()
    {
        QVERIFY(publish("vesk_chat_plugin-2.1.xml", entry("2.1", "50")));
        UpdateServer server(catalogue());
        ServerThread::Setup setup;
        // Listens on all IPv6 addresses, on a port the system chooses; running.port() reports it.
        // exchangeFrom then reaches the socket over IPv4.
        setup.listen = QStringLiteral("[::]:0");
        ServerThread running(server, setup);
        for (int i = 1; i <= 40; ++i) {
            const QString client = QStringLiteral("127.0.3.%1").arg(i);
            // Answering a dual-stack connection must give the same share as the plain IPv4 address
            // decided in process.
            QCOMPARE(outcomeOf(exchangeFrom(client, running.port(), query())),
                     decision(server, client));
        }
        QTRY_COMPARE(countLines(running.accessLog(), "status=answered"), 40);
        QCOMPARE(countLines(running.accessLog(), "peer=127.0.3."), 40);
        // No line may show the IPv4-mapped form of a client.
        QCOMPARE(countLines(running.accessLog(), "ffff"), 0);
    }
};

// Provides main() for the test class. The moc output is included because the class is declared in
// this source file.
QTEST_MAIN(TestRollout)
#include "tst_rollout.moc"
