/*
 * Runs the update server from the command line, or, with --check, only audits a catalogue
 * directory. main parses the options and clamps the connection limit to the descriptor limit. It
 * then opens the listening sockets and the access log, reads the catalogue and refuses to start
 * without it, starts the metrics listener when asked, and hands everything to a ConnectionLoop.
 * Signal handlers reach that loop through the file-scope pointer running. The exit status is 2 for
 * bad options, 1 for a failure to start or serve, and 0 after a stop.
 */
#include "CatalogueCheck.h"
#include "ConnectionLoop.h"
#include "ListeningSockets.h"
#include "MetricsListener.h"
#include "PublicKeys.h"
#include "ServerLog.h"
#include "ServerMetrics.h"
#include "SystemdNotifier.h"
#include "TrustedBalancers.h"
#include "UpdateServer.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <csignal>
#include <cstdio>
#include <memory>

#include <sys/resource.h>
#include <unistd.h>

namespace {

// Descriptors the server needs besides its connections: listeners, epoll, logs, inotify.
constexpr rlim_t ReservedDescriptors = 32;
constexpr int DefaultBacklog = 4096;
constexpr int DefaultPollMs = 500;

// Set just before the handlers are installed and cleared when run() returns, so a handler that
// fires afterwards finds null and does nothing.
ConnectionLoop *running = nullptr;

// Installed for SIGTERM and SIGINT by handleSignals.
void requestStop(int)
{
    if (running)
        running->stop();
}

void requestReopen(int)
{
    if (running)
        running->reopenLog();
}

// Prints the message to standard error after the program's name and returns code, so that callers
// can write return fail(...).
int fail(const QString &message, int code = 1)
{
    std::fprintf(stderr, "vesk-update-server: %s\n", qPrintable(message));
    return code;
}

// What readOptions takes from the command line, already checked and converted to the units the
// server uses: milliseconds and bytes.
struct Options
{
    QStringList listen;
    QString catalogue;
    QString accessLog;
    QString metricsListen;
    TrustedBalancers balancers;
    int backlog = DefaultBacklog;
    int pollMs = DefaultPollMs;
    qsizetype maxAnswerBytes = UpdateServer::DefaultMaxAnswerBytes;
    ConnectionLoop::Limits limits;
};

void addOptions(QCommandLineParser &parser)
{
    // Every option takes a value; a non-empty fallback is both the parser's default and the
    // "[default: ...]" appended to the help.
    const auto option = [&parser](const char *name, const QString &help, const char *value,
                                  const QString &fallback = QString()) {
        const QString shown =
            fallback.isEmpty() ? help : help + QStringLiteral(" [default: %1]").arg(fallback);
        parser.addOption({QLatin1String(name), shown, QLatin1String(value), fallback});
    };
    // A default-constructed Limits supplies the defaults shown and parsed, so they come from
    // ConnectionLoop's own values, in seconds and MiB where the option wants those.
    const ConnectionLoop::Limits limits;
    option("listen",
           QStringLiteral("Address and port to listen on; may be given more than once. Without "
                          "it the server takes the sockets systemd passes (socket activation), "
                          "or else listens on 127.0.0.1:443."),
           "host:port");
    option("catalogue",
           QStringLiteral("Directory of published updates, as vesk-mkpackage writes them. It is "
                          "read once and read again within a second of a change."),
           "dir", QStringLiteral("."));
    option("access-log",
           QStringLiteral("File to append one line per connection to; - for standard error, "
                          "none for no access log. SIGHUP opens it again, after a rotation."),
           "file", QStringLiteral("-"));
    option("proxy-from",
           QStringLiteral("Network of load balancers that send the PROXY protocol header "
                          "(version 1 or 2) naming the client, such as 10.0.0.10/32; may be "
                          "given more than once. Connections from there must begin with one; "
                          "from anywhere else, one is refused."),
           "address/prefix");
    option("metrics-listen",
           QStringLiteral("Address and port to serve metrics for Prometheus on, at /metrics; "
                          "never the query port."),
           "host:port");
    option("max-connections",
           QStringLiteral("Connections open at once; never more than the descriptor limit "
                          "allows."),
           "count", QString::number(limits.maxConnections));
    option("query-timeout", QStringLiteral("Seconds a client has to send its whole query."),
           "seconds", QString::number(limits.queryTimeoutMs / 1000));
    option("answer-timeout", QStringLiteral("Seconds a client has to read its whole answer."),
           "seconds", QString::number(limits.answerTimeoutMs / 1000));
    option("max-query-bytes", QStringLiteral("Largest query accepted."), "bytes",
           QString::number(limits.maxQueryBytes));
    option("max-answer-bytes",
           QStringLiteral("Largest answer given; a query that would draw more is refused."),
           "bytes", QString::number(UpdateServer::DefaultMaxAnswerBytes));
    option("max-buffered-mib",
           QStringLiteral("Memory for queries and answers in transit, all connections "
                          "together."),
           "MiB", QString::number(limits.maxBufferedBytes / (1024 * 1024)));
    option("backlog", QStringLiteral("Length of the queue of connections not yet accepted."),
           "count", QString::number(DefaultBacklog));
    option("poll-interval",
           QStringLiteral("Milliseconds between checks of the catalogue directory, for changes "
                          "that inotify does not report (network file systems)."),
           "ms", QString::number(DefaultPollMs));
    option("check",
           QStringLiteral("Only check this catalogue directory, as the server would read it, and "
                          "report each problem on a line of its own: entries the server leaves "
                          "out, two entries of one component and version, and with --packages "
                          "and --keys the packages and signatures. Exit status 1 when anything "
                          "is wrong."),
           "dir");
    option("packages",
           QStringLiteral("With --check: the directory the web server serves the packages from; "
                          "every entry's link must name a file in it."),
           "dir");
    option("keys",
           QStringLiteral("With --check and --packages: a minisign public key, or a directory of "
                          "them (*.pub), that must verify every package's signature."),
           "path");
}

// --check: the problems on standard output, one a line, and a last line that sums them up.
int checkCatalogue(const QCommandLineParser &parser)
{
    const QString packages = parser.value(QStringLiteral("packages"));
    const QString keysPath = parser.value(QStringLiteral("keys"));
    // Usage and key errors exit with 2 before anything is read; problems found in the catalogue
    // exit with 1.
    if (!keysPath.isEmpty() && packages.isEmpty())
        return fail(QStringLiteral("--keys needs --packages, where the signatures are"), 2);
    TrustedKeys keys;
    QString error;
    if (!keysPath.isEmpty() && !PublicKeys::load(keysPath, keys, error))
        return fail(error, 2);
    const QString catalogue = parser.value(QStringLiteral("check"));
    const CatalogueCheck::Report report =
        CatalogueCheck::run(catalogue, packages, keysPath.isEmpty() ? nullptr : &keys);
    for (const QString &problem : report.problems)
        std::printf("%s\n", qPrintable(problem));
    const qsizetype count = report.problems.size();
    const QString found = count == 0   ? QStringLiteral("no problem")
                          : count == 1 ? QStringLiteral("1 problem")
                                       : QStringLiteral("%1 problems").arg(count);
    // Example: 12 entries with 2 problems print "dir: 12 entries read, 2 problems".
    std::printf("%s: %d %s read, %s\n", qPrintable(catalogue), report.entries,
                report.entries == 1 ? "entry" : "entries", qPrintable(found));
    return report.problems.isEmpty() ? 0 : 1;
}

// Every numeric option has a parser default, so an absent option still parses; text that is no
// integer, or lies out of range, becomes an error naming the option and its bounds.
bool readNumber(const QCommandLineParser &parser, const char *name, qint64 low, qint64 high,
                qint64 &value, QString &error)
{
    bool ok = false;
    const QString text = parser.value(QLatin1String(name));
    value = text.toLongLong(&ok);
    if (!ok || value < low || value > high) {
        error = QStringLiteral("--%1 wants a number from %2 to %3, not %4")
                    .arg(QLatin1String(name))
                    .arg(low)
                    .arg(high)
                    .arg(text);
        return false;
    }
    return true;
}

bool readOptions(const QCommandLineParser &parser, Options &options, QString &error)
{
    options.listen = parser.values(QStringLiteral("listen"));
    options.catalogue = parser.value(QStringLiteral("catalogue"));
    options.accessLog = parser.value(QStringLiteral("access-log"));
    options.metricsListen = parser.value(QStringLiteral("metrics-listen"));
    const QStringList balancers = parser.values(QStringLiteral("proxy-from"));
    // Each --proxy-from is added in order; the first bad one stops the reading, and its error is
    // returned.
    for (const QString &network : balancers) {
        if (!options.balancers.add(network, error))
            return false;
    }
    // The ranges keep the int conversions below in range: 3600 seconds is 3600000 ms, and
    // max-connections is at most 1000000.
    qint64 connections, query, answerTimeout, queryBytes, answerBytes, buffered, backlog, poll;
    if (!readNumber(parser, "max-connections", 1, 1000000, connections, error) ||
        !readNumber(parser, "query-timeout", 1, 3600, query, error) ||
        !readNumber(parser, "answer-timeout", 1, 3600, answerTimeout, error) ||
        !readNumber(parser, "max-query-bytes", 64, 64 * 1024 * 1024, queryBytes, error) ||
        !readNumber(parser, "max-answer-bytes", 1024, 1024 * 1024 * 1024, answerBytes, error) ||
        !readNumber(parser, "max-buffered-mib", 1, 64 * 1024, buffered, error) ||
        !readNumber(parser, "backlog", 1, 1 << 20, backlog, error) ||
        !readNumber(parser, "poll-interval", 50, 60000, poll, error))
        return false;
    options.limits.maxConnections = int(connections);
    options.limits.queryTimeoutMs = int(query * 1000);
    options.limits.answerTimeoutMs = int(answerTimeout * 1000);
    options.limits.maxQueryBytes = queryBytes;
    // MiB to bytes in qint64: 64 * 1024 MiB is 64 GiB, which needs more than 32 bits.
    options.limits.maxBufferedBytes = buffered * 1024 * 1024;
    options.maxAnswerBytes = answerBytes;
    options.backlog = int(backlog);
    options.pollMs = int(poll);
    return true;
}

// Raises the descriptor limit as far as allowed and keeps the connections below it, so that the
// server stops accepting before accept() fails.
int connectionsWithinDescriptors(int wanted)
{
    rlimit limit;
    // Without the limit there is nothing to clamp against, so wanted is kept.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return wanted;
    // Raises the soft limit to the hard one; the limit is read again because setrlimit may fail
    // and leave the old value.
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    // Room is the limit less ReservedDescriptors, or half the limit when that is 64 or less: a
    // limit of 1024 gives 992, and one of 40 gives 20.
    const rlim_t room = limit.rlim_cur > ReservedDescriptors * 2
                            ? limit.rlim_cur - ReservedDescriptors
                            : limit.rlim_cur / 2;
    if (rlim_t(wanted) <= room)
        return wanted;
    ServerLog::note(QStringLiteral("at most %1 connections: the descriptor limit is %2")
                        .arg(qulonglong(room))
                        .arg(qulonglong(limit.rlim_cur)));
    // The cast fits: room is below wanted here, and wanted is an int.
    return int(room);
}

int openAccessLog(const QString &where)
{
    // -1 stands for no access log; standard error and a file each give a descriptor, and main
    // treats any other negative result as a failure to open.
    if (where == QLatin1String("none"))
        return -1;
    if (where == QLatin1String("-"))
        return STDERR_FILENO;
    return ServerLog::open(where);
}

bool isLogFile(const QString &where)
{
    // Only for a real file does ServerLog get a path; for "-" and "none" it gets an empty one.
    return where != QLatin1String("none") && where != QLatin1String("-");
}

// The catalogue must be readable at start: a server that answered "noSuchComponent" to
// everyone would look healthy. Later failures keep the catalogue read before.
bool catalogueRead(const UpdateServer &server, const QString &directory, QString &error)
{
    // The read at construction is enough; otherwise the watcher's problems, joined by "; ",
    // explain the failure.
    if (server.catalogue().successfulReads() > 0)
        return true;
    error = QStringLiteral("cannot read the catalogue %1: %2")
                .arg(directory, server.catalogue().problems().join(QStringLiteral("; ")));
    return false;
}

bool openListeners(const Options &options, QList<int> &fds, QString &error)
{
    // Sockets passed by systemd come first; an error in taking them stops here, but their absence
    // does not.
    fds = ListeningSockets::fromSystemd(error);
    if (!error.isEmpty())
        return false;
    QStringList addresses = options.listen;
    if (addresses.isEmpty() && fds.isEmpty())
        addresses << QStringLiteral("127.0.0.1:443");
    for (const QString &address : std::as_const(addresses)) {
        const int fd = ListeningSockets::open(address, options.backlog, error);
        if (fd < 0)
            return false;
        fds << fd;
    }
    return true;
}

void handleSignals()
{
    // Writes to a closed peer then fail with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction action = {};
    action.sa_handler = requestStop;
    // An empty mask and no SA_RESTART flag, so a system call blocked in the loop returns EINTR
    // when one of these signals arrives.
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // The same struct, with only its handler changed, serves SIGHUP and replaces the SIG_IGN that
    // main set earlier.
    action.sa_handler = requestReopen;
    sigaction(SIGHUP, &action, nullptr);
}

void notifySystemd(const QByteArray &state)
{
    QString error;
    // A failure to notify is only noted, and the server keeps running; without NOTIFY_SOCKET
    // nothing is sent and nothing is noted.
    if (!SystemdNotifier::notify(state, error))
        ServerLog::note(error);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(VESK_VERSION));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Answers the Vesk updater's update queries from a catalogue directory of published "
        "updates, kept in memory and read again when the directory changes.\n\n"
        "Listens on the addresses given with --listen, or on the sockets systemd passes by "
        "socket activation. Writes one line per connection to the access log: the time, the "
        "peer, the status (answered, refused, timeout, dropped, closed, error), the components "
        "asked, the updates offered, the answer's bytes and the milliseconds from accept to the "
        "last byte written.\n\n"
        "A catalogue entry with a \"rollout\" element (a percentage) is offered to that share "
        "of the clients only, chosen by their addresses: one client always gets the same "
        "answer, and raising the share only adds clients.\n\n"
        "Stops accepting on SIGTERM or SIGINT and ends once the queries in flight are answered; "
        "a second signal ends at once. SIGHUP opens the access log again. Under systemd "
        "(Type=notify) it reports ready once the catalogue has been read; a catalogue that "
        "cannot be read at start ends it with status 1.\n\n"
        "With --check, only reads the catalogue and reports what is wrong with it, before it is "
        "published."));
    parser.addHelpOption();
    parser.addVersionOption();
    addOptions(parser);
    // process() itself ends the program for --help, --version and options it does not know.
    parser.process(app);
    // --check returns before any listener, log or signal is set up.
    if (parser.isSet(QStringLiteral("check")))
        return checkCatalogue(parser);
    // Until the loop runs, a SIGHUP (a log rotation) must not end the server.
    std::signal(SIGHUP, SIG_IGN);

    Options options;
    QString error;
    if (!readOptions(parser, options, error))
        return fail(error, 2);
    // Clamped before the listeners open, so the descriptor limit is already raised when they and
    // the connections take descriptors.
    options.limits.maxConnections = connectionsWithinDescriptors(options.limits.maxConnections);

    QList<int> listeners;
    if (!openListeners(options, listeners, error))
        return fail(error);
    const int accessLog = openAccessLog(options.accessLog);
    // For "none", -1 is expected and is no error.
    if (accessLog < 0 && options.accessLog != QLatin1String("none"))
        return fail(QStringLiteral("cannot open %1").arg(options.accessLog));

    // The constructor reads the catalogue; catalogueRead then refuses to start if that read
    // failed, before any watching begins.
    UpdateServer server(options.catalogue);
    server.setMaxAnswerBytes(options.maxAnswerBytes);
    if (!catalogueRead(server, options.catalogue, error) ||
        !server.watchCatalogue(options.pollMs, error))
        return fail(error);
    std::unique_ptr<ServerMetrics> metrics;
    std::unique_ptr<MetricsListener> metricsListener;
    // Metrics exist only with --metrics-listen; otherwise loop.count below gets null.
    if (!options.metricsListen.isEmpty()) {
        metrics = std::make_unique<ServerMetrics>(server.catalogue());
        metricsListener = std::make_unique<MetricsListener>(*metrics);
        if (!metricsListener->start(options.metricsListen, error))
            return fail(error);
        ServerLog::note(QStringLiteral("metrics on http://%1/metrics")
                            .arg(QString::fromLatin1(metricsListener->address())));
    }
    ServerLog log(accessLog, isLogFile(options.accessLog) ? options.accessLog : QString());
    ConnectionLoop loop(server, options.limits, log);
    loop.trustBalancers(options.balancers);
    loop.count(metrics.get());
    for (int fd : std::as_const(listeners)) {
        if (!loop.addListener(fd, error))
            return fail(error);
        ServerLog::note(QStringLiteral("listening on %1")
                            .arg(QString::fromLatin1(ListeningSockets::localAddress(fd))));
    }
    // Set before the handlers are installed, so SIGTERM, SIGINT and SIGHUP find the loop from the
    // moment they are handled.
    running = &loop;
    handleSignals();
    // READY=1 is sent only once the catalogue is read and every listener is in the loop, so
    // systemd counts the service as started only when queries can be answered.
    notifySystemd(QByteArrayLiteral("READY=1\nSTATUS=answering from ") +
                  QFile::encodeName(options.catalogue));
    const bool served = loop.run(error);
    // Cleared as soon as run() returns, while loop still exists, so a late signal reaches no
    // destroyed loop.
    running = nullptr;
    if (!served)
        return fail(error);
    ServerLog::note(QStringLiteral("stopped"));
    return 0;
}
