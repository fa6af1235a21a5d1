#include "UpdateServer.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>

#include <csignal>
#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Answers the Vesk updater's update queries from a catalogue directory."));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("listen"), QStringLiteral("Address and port to listen on."),
                      QStringLiteral("host:port"), QStringLiteral("127.0.0.1:443")});
    parser.addOption({QStringLiteral("catalogue"),
                      QStringLiteral("Directory of published updates (vesk-mkpackage)."),
                      QStringLiteral("dir"), QStringLiteral(".")});
    parser.process(app);

    const QString listen = parser.value(QStringLiteral("listen"));
    const int colon = listen.lastIndexOf(QLatin1Char(':'));
    bool portOk = false;
    const uint port = listen.mid(colon + 1).toUInt(&portOk);
    QHostAddress address(listen.left(colon));
    if (colon <= 0 || !portOk || port > 65535 || address.isNull()) {
        std::fprintf(stderr, "vesk-update-server: --listen wants host:port, not %s\n",
                     qPrintable(listen));
        return 2;
    }
    UpdateServer server(parser.value(QStringLiteral("catalogue")));
    if (!server.listen(address, quint16(port))) {
        std::fprintf(stderr, "vesk-update-server: cannot listen on %s: %s\n", qPrintable(listen),
                     qPrintable(server.errorString()));
        return 1;
    }
    std::fprintf(stderr, "vesk-update-server: listening on %s\n", qPrintable(listen));
    return app.exec();
}
