/*
 * Exercises the update server's metrics: counters fed from answered queries and finished
 * connections, rendered as text exposition and served over HTTP by a separate listener. Each test
 * starts from a fresh temporary catalogue of three plugin entries (chat 2.0, chat 2.1, voice 1.0)
 * that init writes. It then builds an UpdateServer on that catalogue and a ServerMetrics from the
 * server's catalogue. The metrics are driven either directly through ask and finished or through a
 * running ServerThread. The rendered text is read back with small helpers that pick one sample by
 * its full series name or count the samples of a metric.
 */
#include "Sandbox.h"
#include "ServerThread.h"
#include "TestFiles.h"

#include "MetricsListener.h"
#include "Rollout.h"
#include "ServerMetrics.h"
#include "SocketAddress.h"
#include "UpdateServer.h"

#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Builds one catalogue file for project vesk and type plugin; the name also forms the link, so
// entry("chat", "2.1") links to chat.zip.
QByteArray entry(const char *name, const char *version)
{
    return QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<update project=\"vesk\" name=\"") +
           name + "\" type=\"plugin\">\n    <version>" + version +
           "</version>\n    <link>http://localhost/" + name + ".zip</link>\n</update>\n";
}

// Query element with single-quoted attributes; values are pasted in unescaped, which lets a test
// put a double quote inside project.
QByteArray component(const QByteArray &name, const QByteArray &version)
{
    return "<component project='vesk' name='" + name + "' type='plugin' version='" + version +
           "' />";
}

QByteArray query(const QByteArrayList &components)
{
    // join() with no separator puts the components directly one after another inside the update
    // element.
    return "<s><update>" + components.join() + "</update></s>";
}

// The value of one sample in the exposition, or -1 when it is not there.
double sample(const QByteArray &text, const QByteArray &series)
{
    for (const QByteArray &line : text.split('\n')) {
        // Requiring the space after the series keeps a name from matching a longer series that
        // shares its prefix, such as a labelled one or _count beside _sum.
        if (line.startsWith(series + ' '))
            return line.mid(series.size() + 1).toDouble();
    }
    // -1 tells an absent series apart from one rendered with value 0, which several tests rely on.
    return -1;
}

int samplesOf(const QByteArray &text, const QByteArray &metric)
{
    int count = 0;
    // Counts both labelled and unlabelled lines; HELP and TYPE lines begin with '#' and never
    // match.
    for (const QByteArray &line : text.split('\n'))
        count += line.startsWith(metric + '{') || line.startsWith(metric + ' ') ? 1 : 0;
    return count;
}

// Label set in the exact order sample must match; labels("chat", "2.0") gives
// {project="vesk",name="chat",type="plugin",version="2.0"}.
QByteArray labels(const char *name, const char *version)
{
    return QByteArray("{project=\"vesk\",name=\"") + name + "\",type=\"plugin\",version=\"" +
           version + "\"}";
}

const QByteArray Reported = "vesk_update_server_reported_components_total";
const QByteArray Offers = "vesk_update_server_offers_total";

// What an HTTP server sends back for a request, until it closes.
QByteArray httpExchange(quint16 port, const QByteArray &request)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return "<no connection>";
    socket.write(request);
    QByteArray answer;
    // Reads until the server closes the connection or stays silent for 10 seconds; the final
    // readAll picks up bytes that arrived together with the close.
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(10000))
        answer += socket.readAll();
    return answer + socket.readAll();
}

quint16 portOf(const QByteArray &hostPort)
{
    return quint16(hostPort.mid(hostPort.lastIndexOf(':') + 1).toUInt());
}

} // namespace

class TestServerMetrics : public QObject
{
    Q_OBJECT

private:
    Sandbox sandbox;
    // Recreated by init for every test so each test gets a catalogue of its own; replacing it
    // removes the previous directory.
    std::unique_ptr<QTemporaryDir> work;

    QString catalogue() const { return work->filePath(QStringLiteral("catalogue")); }

    bool publish(const char *file, const QByteArray &content)
    {
        // Writes under a dot-prefixed name first and renames it into place, so the file appears in
        // the catalogue directory complete and under its real name in one step.
        const QString partial = catalogue() + QLatin1String("/.") + QLatin1String(file);
        return TestFiles::write(partial, content) &&
               QFile::rename(partial, catalogue() + QLatin1Char('/') + QLatin1String(file));
    }

    // Answers one query as the server would for a fixed client address and passes the resulting
    // outcomes to the metrics; tally and problem are not checked.
    static void ask(const UpdateServer &server, ServerMetrics &metrics, const QByteArray &text)
    {
        QByteArray document;
        QString problem;
        UpdateServer::Tally tally;
        UpdateServer::Outcomes outcomes;
        sockaddr_storage client;
        socklen_t length;
        SocketAddress::parse(QStringLiteral("203.0.113.7:1"), client, length);
        // A failure here is recorded but only returns from ask, so the calling test keeps running.
        QVERIFY(server.answer(text, Rollout::client(client), document, problem, tally, &outcomes));
        metrics.answered(outcomes);
    }

private slots:
    void init()
    {
        work = std::make_unique<QTemporaryDir>();
        QVERIFY(QDir().mkpath(catalogue()));
        QVERIFY(publish("vesk_chat_plugin-2.0.xml", entry("chat", "2.0")));
        QVERIFY(publish("vesk_chat_plugin-2.1.xml", entry("chat", "2.1")));
        QVERIFY(publish("vesk_voice_plugin-1.0.xml", entry("voice", "1.0")));
    }

    // The adoption curve: every reported component counted under its version of the
    // catalogue, or as other; offers by the version offered.
    void countsReportsAndOffers()
    {
        UpdateServer server(catalogue());
        ServerMetrics metrics(server.catalogue());
        // Chat 2.0 is reported twice and 2.1 once; 1.9 is not in the catalogue and falls to chat
        // version other, while the unknown gone component falls to the all-other series.
        ask(server, metrics, query({component("chat", "2.0"), component("voice", "1.0")}));
        ask(server, metrics, query({component("chat", "2.0")}));
        ask(server, metrics, query({component("chat", "2.1")}));
        ask(server, metrics, query({component("chat", "1.9"), component("gone", "3")}));
        const QByteArray text = metrics.render();
        QCOMPARE(sample(text, Reported + labels("chat", "2.0")), 2.0);
        QCOMPARE(sample(text, Reported + labels("chat", "2.1")), 1.0);
        QCOMPARE(sample(text, Reported + labels("chat", "other")), 1.0);
        QCOMPARE(sample(text, Reported + labels("voice", "1.0")), 1.0);
        QCOMPARE(sample(text, Reported + labels("voice", "other")), 0.0);
        QCOMPARE(sample(text, Reported + "{project=\"other\",name=\"other\",type=\"other\","
                                         "version=\"other\"}"),
                 1.0);
        // Every chat report older than 2.1 is offered 2.1, three in all; the voice report is
        // already the newest.
        QCOMPARE(sample(text, Offers + labels("chat", "2.1")), 3.0);
        QCOMPARE(sample(text, Offers + labels("chat", "2.0")), 0.0);
        QCOMPARE(sample(text, Offers + labels("voice", "1.0")), 0.0);
        // Exactly the three catalogue entries have offer series, those never offered rendered at
        // 0.
        QCOMPARE(samplesOf(text, Offers), 3);
    }

    // Whatever clients report, the series are those of the catalogue.
    void clientsCannotAddSeries()
    {
        UpdateServer server(catalogue());
        ServerMetrics metrics(server.catalogue());
        // Before any query the count is just the series the catalogue fixes.
        const int before = samplesOf(metrics.render(), Reported);
        // Each round: chat with version i never equals 2.0 or 2.1, so it goes to chat other; the
        // unknown name x<i> and the quoted project each go to the all-other series, 2 × 500 =
        // 1000.
        for (int i = 0; i < 500; ++i)
            ask(server, metrics,
                query({component("chat", QByteArray::number(i)),
                       component("x" + QByteArray::number(i), "1"),
                       "<component project='p\"" + QByteArray::number(i) +
                           "' name='chat' type='plugin' version='2.0' />"}));
        const QByteArray text = metrics.render();
        QCOMPARE(samplesOf(text, Reported), before);
        QCOMPARE(sample(text, Reported + labels("chat", "other")), 500.0);
        QCOMPARE(sample(text, Reported + "{project=\"other\",name=\"other\",type=\"other\","
                                         "version=\"other\"}"),
                 1000.0);
    }

    // A new catalogue keeps the counts of the series it shares with the old one and adds its
    // own; the series of a withdrawn version stay, so that no counter goes back.
    void seriesOutliveAReload()
    {
        UpdateServer server(catalogue());
        QString error;
        // Reloads now happen on their own, so the QTRY checks below wait until each file change
        // has been picked up.
        QVERIFY(server.watchCatalogue(200, error));
        ServerMetrics metrics(server.catalogue());
        // Reported as the newest version, so this first query makes no offer.
        ask(server, metrics, query({component("chat", "2.1")}));
        QVERIFY(publish("vesk_chat_plugin-2.2.xml", entry("chat", "2.2")));
        QTRY_COMPARE(server.catalogue().current()->entries(), 4);
        QVERIFY(QFile::remove(catalogue() + QLatin1String("/vesk_chat_plugin-2.0.xml")));
        QTRY_COMPARE(server.catalogue().current()->entries(), 3);
        // Now 2.1 is offered 2.2 and 2.2 itself is newest: offers for 2.2 become 1 and those for
        // 2.1 stay 0.
        ask(server, metrics, query({component("chat", "2.1"), component("chat", "2.2")}));
        const QByteArray text = metrics.render();
        QCOMPARE(sample(text, Reported + labels("chat", "2.1")), 2.0);
        QCOMPARE(sample(text, Reported + labels("chat", "2.2")), 1.0);
        // The withdrawn 2.0 still renders at 0 instead of disappearing, which sample would show as
        // -1.
        QCOMPARE(sample(text, Reported + labels("chat", "2.0")), 0.0);
        QCOMPARE(sample(text, Offers + labels("chat", "2.1")), 0.0);
        QCOMPARE(sample(text, Offers + labels("chat", "2.2")), 1.0);
        QCOMPARE(sample(text, "vesk_update_server_catalogue_entries"), 3.0);
        // The initial load plus the two reloads.
        QCOMPARE(sample(text, "vesk_update_server_catalogue_reloads_total{result=\"success\"}"),
                 3.0);
        // Only checks that the timestamp is a plausible epoch-seconds value rather than zero.
        QVERIFY(sample(text, "vesk_update_server_catalogue_last_success_timestamp_seconds") >
                1.7e9);
    }

    // Values are escaped as the text format wants them.
    void labelValuesAreEscaped()
    {
        // The XML decodes name to q, a double quote and a newline, and leaves the backslash in
        // project; the exposition must write these as \", \n and \\.
        QVERIFY(publish("odd.xml", "<update project=\"a\\b\" name=\"q&quot;&#10;\" type=\"t\">"
                                   "<version>1</version></update>"));
        UpdateServer server(catalogue());
        ServerMetrics metrics(server.catalogue());
        // Never reported, so the value is 0; what matters is that the escaped series is found at
        // all.
        QCOMPARE(
            sample(metrics.render(),
                   Reported + "{project=\"a\\\\b\",name=\"q\\\"\\n\",type=\"t\",version=\"1\"}"),
            0.0);
    }

    void durationsAndStatuses()
    {
        UpdateServer server(catalogue());
        ServerMetrics metrics(server.catalogue());
        // Durations are in microseconds: 50, 100, 3000 and 60,000,000 become 0.00005, 0.0001,
        // 0.003 and 60 seconds, summing to 60.00315.
        metrics.finished(ServerLog::Status::Answered, 50);
        metrics.finished(ServerLog::Status::Answered, 100);
        metrics.finished(ServerLog::Status::Answered, 3000);
        metrics.finished(ServerLog::Status::Answered, 60 * 1000 * 1000);
        // Timeout and refused count in queries_total but not in the histogram, whose count stays
        // 4.
        metrics.finished(ServerLog::Status::Timeout, 10 * 1000 * 1000);
        metrics.finished(ServerLog::Status::Refused, 10);
        metrics.connectionsOpen(7);
        metrics.acceptPaused();
        const QByteArray text = metrics.render();
        const QByteArray histogram = "vesk_update_server_query_duration_seconds";
        // Buckets are cumulative and include their bound: 50 and 100 µs fall in le 0.0001, 3 ms
        // first joins at 0.005, and 60 s only at +Inf.
        QCOMPARE(sample(text, histogram + "_bucket{le=\"0.0001\"}"), 2.0);
        QCOMPARE(sample(text, histogram + "_bucket{le=\"0.0025\"}"), 2.0);
        QCOMPARE(sample(text, histogram + "_bucket{le=\"0.005\"}"), 3.0);
        QCOMPARE(sample(text, histogram + "_bucket{le=\"10\"}"), 3.0);
        QCOMPARE(sample(text, histogram + "_bucket{le=\"+Inf\"}"), 4.0);
        QCOMPARE(sample(text, histogram + "_count"), 4.0);
        QCOMPARE(sample(text, histogram + "_sum"), 60.00315);
        QCOMPARE(sample(text, "vesk_update_server_queries_total{status=\"answered\"}"), 4.0);
        QCOMPARE(sample(text, "vesk_update_server_queries_total{status=\"timeout\"}"), 1.0);
        QCOMPARE(sample(text, "vesk_update_server_queries_total{status=\"refused\"}"), 1.0);
        // closed is rendered at 0 though no query ended that way.
        QCOMPARE(sample(text, "vesk_update_server_queries_total{status=\"closed\"}"), 0.0);
        QCOMPARE(sample(text, "vesk_update_server_open_connections"), 7.0);
        QCOMPARE(sample(text, "vesk_update_server_accept_pauses_total"), 1.0);
    }

    // Over the network, the loop counts as it serves, and the listener answers scrapes apart.
    void servedOverHttp()
    {
        UpdateServer server(catalogue());
        ServerMetrics metrics(server.catalogue());
        MetricsListener listener(metrics);
        QString error;
        // Port 0 lets the system choose a free port; the real one is read back from the listener's
        // address.
        QVERIFY2(listener.start(QStringLiteral("127.0.0.1:0"), error), qPrintable(error));
        const quint16 port = portOf(listener.address());
        ServerThread::Setup setup;
        setup.metrics = &metrics;
        ServerThread running(server, setup);
        // Each client waits until the server closes its connection, so all three queries have
        // finished before the scrape.
        for (int i = 0; i < 3; ++i) {
            QTcpSocket client;
            client.connectToHost(QHostAddress::LocalHost, running.port());
            QVERIFY(client.waitForConnected(5000));
            client.write(query({component("chat", "2.0")}));
            QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);
        }
        QByteArray answer;
        // Retried because the counts may trail the closes the clients saw; answer keeps the last
        // scrape for the header checks.
        QTRY_VERIFY(sample(answer = httpExchange(port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"),
                           "vesk_update_server_queries_total{status=\"answered\"}") == 3.0);
        QVERIFY(answer.startsWith("HTTP/1.1 200 OK\r\n"));
        QVERIFY(answer.contains("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
        const qsizetype body = answer.indexOf("\r\n\r\n") + 4;
        // Content-Length must equal the byte count after the blank line that ends the headers.
        QVERIFY(answer.contains("\r\nContent-Length: " + QByteArray::number(answer.size() - body) +
                                "\r\n"));
        QCOMPARE(sample(answer, Reported + labels("chat", "2.0")), 3.0);
        // All three connections have closed, so the open-connection gauge is back to 0.
        QCOMPARE(sample(answer, "vesk_update_server_open_connections"), 0.0);
        const QByteArray head = httpExchange(port, "HEAD /metrics HTTP/1.0\r\n\r\n");
        // HEAD gets the same status line and headers but nothing after the blank line.
        QVERIFY(head.startsWith("HTTP/1.1 200 OK\r\n") && head.endsWith("\r\n\r\n"));
        QVERIFY(httpExchange(port, "GET / HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 404 "));
        QVERIFY(httpExchange(port, "POST /metrics HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 405 "));
        QVERIFY(httpExchange(port, "hello\r\n\r\n").startsWith("HTTP/1.1 400 "));
        // 9000 bytes with no line end get the same 400 as other malformed requests.
        QVERIFY(httpExchange(port, QByteArray(9000, 'x')).startsWith("HTTP/1.1 400 "));
        // A client that says nothing holds the listener for a while, never for good.
        QTcpSocket silent;
        silent.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(silent.waitForConnected(5000));
        // This scrape must still succeed while the silent connection stays open, within the waits
        // of httpExchange.
        QVERIFY(httpExchange(port, "GET /metrics HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 200 "));
    }
};

// Runs each private slot as a test, calling init before each one.
QTEST_MAIN(TestServerMetrics)
#include "tst_servermetrics.moc"
