// A stand-in for the Vesk client executable. In its update query mode it prints the query
// document for the components listed in "components.txt" beside it, one per line:
//   project name type version
#include "ArdoUpdaterClient.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (!QCoreApplication::arguments().contains(QStringLiteral("-updatequery"))) {
        std::printf("Vesk messenger (stand-in)\n");
        return 0;
    }
    ArdoUpdaterClient client;
    QFile list(QCoreApplication::applicationDirPath() + QLatin1String("/components.txt"));
    if (list.open(QIODevice::ReadOnly)) {
        while (!list.atEnd()) {
            const QList<QByteArray> fields = list.readLine().simplified().split(' ');
            if (fields.size() == 4)
                client.addRequest(QString::fromUtf8(fields.at(0)), QString::fromUtf8(fields.at(1)),
                                  QString::fromUtf8(fields.at(2)), QString::fromUtf8(fields.at(3)));
        }
    }
    std::printf("Vesk messenger: looking for updates\n%s\n", client.getQuery().constData());
    return 0;
}
