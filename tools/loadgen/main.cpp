/*
 * Turns the command line into a LoadDriver::Plan, runs the driver once and reports the result as
 * text or as one JSON object. A bad argument exits with 2. A run that cannot start exits with 1,
 * as does a run in which any query failed; otherwise the exit is 0. Without --queries,
 * DefaultQuery is sent to every client. Without --expect, each answer is compared with the first
 * answer to its own query.
 */
#include "LoadDriver.h"
#include "SocketAddress.h"

#include "ToolCommandLine.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>

namespace {

// It names a single component, so every answer to it must hold exactly one request element.
const QByteArray DefaultQuery =
    "<s><update><component project='vesk' name='core' type='app' version='1.0' /></update></s>";

// Each non-blank line, trimmed, is one query; it fails when the file cannot be read or holds none.
bool readQueries(const QString &path, QList<QByteArray> &queries, QString &error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (!line.trimmed().isEmpty())
            queries << line.trimmed();
    }
    if (queries.isEmpty())
        error = QStringLiteral("%1 holds no query document").arg(path);
    return !queries.isEmpty();
}

// Needs sorted input: with 1000 latencies, 0.99 picks index 990, and 1.0 gives 1000, clamped to
// 999, the largest. An empty list gives 0.
double percentileMs(std::vector<uint32_t> &sorted, double fraction)
{
    if (sorted.empty())
        return 0;
    const size_t at = std::min(sorted.size() - 1, size_t(fraction * double(sorted.size())));
    return sorted[at] / 1000.0;
}

QJsonObject summary(LoadDriver::Result &result, const LoadDriver::Plan &plan)
{
    // Sorts result in place, so the caller's Result is left sorted.
    std::sort(result.latencyMicros.begin(), result.latencyMicros.end());
    QJsonObject latency;
    latency[QStringLiteral("p50")] = percentileMs(result.latencyMicros, 0.50);
    latency[QStringLiteral("p90")] = percentileMs(result.latencyMicros, 0.90);
    latency[QStringLiteral("p99")] = percentileMs(result.latencyMicros, 0.99);
    latency[QStringLiteral("p999")] = percentileMs(result.latencyMicros, 0.999);
    latency[QStringLiteral("max")] = percentileMs(result.latencyMicros, 1.0);
    QJsonObject object;
    object[QStringLiteral("clients")] = plan.clients;
    object[QStringLiteral("idle")] = plan.idle;
    object[QStringLiteral("idle_open_at_end")] = result.idleOpen;
    // The 64-bit counts are stored as JSON numbers, which are doubles.
    object[QStringLiteral("idle_reopened")] = double(result.idleReopened);
    object[QStringLiteral("answered")] = double(result.answered);
    object[QStringLiteral("failed")] = double(result.failed);
    object[QStringLiteral("seconds")] = result.seconds;
    // A rate over the time to the last query that ended, and 0 when that time is 0.
    object[QStringLiteral("queries_per_second")] =
        result.seconds > 0 ? double(result.answered) / result.seconds : 0.0;
    object[QStringLiteral("latency_ms")] = latency;
    object[QStringLiteral("failures")] = QJsonArray::fromStringList(result.failures);
    return object;
}

void printText(const QJsonObject &report)
{
    // Reads the numbers back from the report, so the text and the JSON output show the same
    // figures.
    const QJsonObject latency = report[QStringLiteral("latency_ms")].toObject();
    const auto ms = [&latency](const char *key) { return latency[QLatin1String(key)].toDouble(); };
    std::printf("answered      %.0f queries, %.0f failed\n",
                report[QStringLiteral("answered")].toDouble(),
                report[QStringLiteral("failed")].toDouble());
    std::printf("time          %.2f s with %d clients\n",
                report[QStringLiteral("seconds")].toDouble(),
                report[QStringLiteral("clients")].toInt());
    std::printf("rate          %.0f queries/s\n",
                report[QStringLiteral("queries_per_second")].toDouble());
    std::printf("latency       p50 %.3f ms, p90 %.3f ms, p99 %.3f ms, p99.9 %.3f ms, max %.3f ms\n",
                ms("p50"), ms("p90"), ms("p99"), ms("p999"), ms("max"));
    // The idle line is printed only when idle connections were asked for.
    if (report[QStringLiteral("idle")].toInt() > 0)
        std::printf("idle          %d connections held, %d open at the end, %.0f reopened\n",
                    report[QStringLiteral("idle")].toInt(),
                    report[QStringLiteral("idle_open_at_end")].toInt(),
                    report[QStringLiteral("idle_reopened")].toDouble());
    const QJsonArray failures = report[QStringLiteral("failures")].toArray();
    for (const QJsonValue &failure : failures)
        std::printf("failure       %s\n", qPrintable(failure.toString()));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    ToolCommandLine::setUp("vesk-loadgen");
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Sends update queries to a vesk-update-server on this machine from many clients at once "
        "and reports queries per second and latency percentiles. Every answer must be complete "
        "(one request element per component asked) and the same as the first answer to the same "
        "query. Exits with 1 when a query failed."));
    parser.addHelpOption();
    parser.addVersionOption();
    const auto option = [&parser](const char *name, const char *help, const char *value,
                                  const char *fallback) {
        // Every option takes a value, and the fallback stands in when it is not given; the empty
        // fallback of --connect makes the address parse fail unless it is given.
        parser.addOption({QLatin1String(name), QLatin1String(help), QLatin1String(value),
                          QLatin1String(fallback)});
    };
    option("connect", "Loopback address and port of the server.", "host:port", "");
    option("queries", "File of query documents, one a line, sent in turn.", "file", "");
    option("expect", "File holding the answer every query must get.", "file", "");
    option("clients", "Queries in flight at once (1 to 10000).", "count", "200");
    option("requests", "Queries to send at most (1 to 10000000).", "count", "100000");
    option("duration", "Seconds to send for at most (0.1 to 600).", "seconds", "10");
    option("idle",
           "Connections held open without a complete query, as a slow client would "
           "(0 to 50000).",
           "count", "0");
    parser.addOption({QStringLiteral("json"), QStringLiteral("Report as one JSON object.")});
    parser.process(app);

    LoadDriver::Plan plan;
    QString error;
    // A port of 0 is refused along with text that cannot be parsed.
    if (!SocketAddress::parse(parser.value(QStringLiteral("connect")), plan.address,
                              plan.addressLength) ||
        SocketAddress::port(plan.address) == 0)
        return ToolCommandLine::fail(QStringLiteral("--connect wants host:port"), 2);
    if (!SocketAddress::isLoopback(plan.address))
        return ToolCommandLine::fail(QStringLiteral("--connect must name a loopback address"), 2);
    // All four are read as doubles with double bounds and then cast, so a count such as 2.7
    // becomes 2.
    double clients, requests, seconds, idle;
    if (!ToolCommandLine::readNumber(parser, "clients", 1, 10000, clients, error) ||
        !ToolCommandLine::readNumber(parser, "requests", 1, 1e7, requests, error) ||
        !ToolCommandLine::readNumber(parser, "duration", 0.1, 600, seconds, error) ||
        !ToolCommandLine::readNumber(parser, "idle", 0, 50000, idle, error))
        return ToolCommandLine::fail(error, 2);
    plan.clients = int(clients);
    plan.requests = qint64(requests);
    plan.seconds = seconds;
    plan.idle = int(idle);
    if (parser.isSet(QStringLiteral("queries"))) {
        if (!readQueries(parser.value(QStringLiteral("queries")), plan.queries, error))
            return ToolCommandLine::fail(error, 2);
    } else {
        plan.queries << DefaultQuery;
    }
    if (parser.isSet(QStringLiteral("expect"))) {
        QFile expected(parser.value(QStringLiteral("expect")));
        if (!expected.open(QIODevice::ReadOnly))
            return ToolCommandLine::fail(QStringLiteral("cannot read %1").arg(expected.fileName()),
                                         2);
        // The whole file, any final newline included, is compared byte for byte with each answer.
        plan.expected = expected.readAll();
    }

    LoadDriver driver(plan);
    LoadDriver::Result result;
    if (!driver.run(result, error)) {
        std::fprintf(stderr, "vesk-loadgen: %s\n", qPrintable(error));
        return 1;
    }
    const QJsonObject report = summary(result, plan);
    if (parser.isSet(QStringLiteral("json")))
        std::printf("%s\n", QJsonDocument(report).toJson(QJsonDocument::Compact).constData());
    else
        printText(report);
    // Exits with 1 when any query failed, even though the report was printed.
    return result.failed == 0 ? 0 : 1;
}
