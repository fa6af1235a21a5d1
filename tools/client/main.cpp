// A stand-in for the Vesk client executable. In its update query mode it prints the query
// document for what is installed, as a real client does: every component listed in
// "components.txt" beside it (one per line: project name type) at the version that the
// component's own package installed, in the file "<name>.version" at the top of the component's
// root: beside the client for the application, in ~/.Vesknet/plugins/ for a plug-in. A component
// without that file is not installed and is not reported. An update thus changes what the
// client reports only by the files its package carries, as a real client's new executable does.
// With VESK_CLIENT_LOG set, each run in that mode adds a line to the file it names, so that
// tests can tell how often the updater started it.
#include "ArdoUpdaterClient.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <cstdio>

namespace {

QString versionFile(const QString &name, const QString &type)
{
    const QString root = type == QLatin1String("plugin")
                             ? QDir::homePath() + QLatin1String("/.Vesknet/plugins")
                             : QCoreApplication::applicationDirPath();
    return root + QLatin1Char('/') + name + QLatin1String(".version");
}

QString installedVersion(const QString &name, const QString &type)
{
    QFile file(versionFile(name, type));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readLine().trimmed());
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (!QCoreApplication::arguments().contains(QStringLiteral("-updatequery"))) {
        std::printf("Vesk messenger (stand-in)\n");
        return 0;
    }
    QFile log(qEnvironmentVariable("VESK_CLIENT_LOG"));
    if (!log.fileName().isEmpty() && log.open(QIODevice::Append))
        log.write("-updatequery\n");
    ArdoUpdaterClient client;
    QFile list(QCoreApplication::applicationDirPath() + QLatin1String("/components.txt"));
    if (list.open(QIODevice::ReadOnly)) {
        while (!list.atEnd()) {
            const QStringList fields =
                QString::fromUtf8(list.readLine().simplified()).split(QLatin1Char(' '));
            if (fields.size() < 3)
                continue;
            const QString version = installedVersion(fields.at(1), fields.at(2));
            if (!version.isEmpty())
                client.addRequest(fields.at(0), fields.at(1), fields.at(2), version);
        }
    }
    std::printf("Vesk messenger: looking for updates\n%s\n", client.getQuery().constData());
    return 0;
}
