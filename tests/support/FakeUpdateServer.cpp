#include "FakeUpdateServer.h"

#include <QDir>
#include <QFile>
#include <QTcpSocket>

FakeUpdateServer::FakeUpdateServer(Answer answer, quint16 port)
    : received(std::make_shared<SharedList<QByteArray>>())
{
    auto queries = received;
    server = std::make_shared<LoopbackServer>(
        [answer, queries](QTcpSocket &socket) {
            QByteArray query;
            // Reading stops at the closing markers or after one second with no new data. A query
            // that never ends is still recorded and answered with whatever arrived.
            while (!query.endsWith("</update></s>") && socket.waitForReadyRead(1000))
                query += socket.readAll();
            queries->append(query);
            answer(socket, query);
        },
        port);
}

FakeUpdateServer FakeUpdateServer::answering(const QByteArray &document)
{
    // The query is ignored, and every connection gets the same bytes. The handler waits up to 5 s
    // for them to leave before the server disconnects.
    return FakeUpdateServer([document](QTcpSocket &socket, const QByteArray &) {
        socket.write(document);
        socket.waitForBytesWritten(5000);
    });
}

QList<QByteArray> FakeUpdateServer::queries() const
{
    return received->all();
}

QByteArray FakeUpdateServer::document(const QList<QByteArray> &requests)
{
    // Requests are concatenated as given, so document({}) is an empty updates element.
    QByteArray text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<updates>";
    for (const QByteArray &request : requests)
        text += request;
    return text + "</updates>\n";
}

QByteArray FakeUpdateServer::update(const QByteArray &name, const QByteArray &type,
                                    const QByteArray &link, const QByteArray &version,
                                    const QByteArray &changelog, const QByteArray &description,
                                    const QByteArray &project)
{
    return "<request project=\"" + project + "\" name=\"" + name + "\" type=\"" + type +
           "\"><version>" + version + "</version><description>" + description +
           "</description><changelog>" + changelog + "</changelog><link>" + link +
           "</link></request>";
}

bool ClientStandIn::install(const QString &appDir, const QByteArray &output)
{
    // A failed mkpath shows up as a failed open just below.
    QDir().mkpath(appDir);
    const QString outputFile = appDir + QLatin1String("/vesk.out");
    QFile text(outputFile);
    // A short write counts as failure.
    if (!text.open(QIODevice::WriteOnly) || text.write(output) != output.size())
        return false;
    text.close();
    QFile script(appDir + QLatin1String("/vesk"));
    if (!script.open(QIODevice::WriteOnly))
        return false;
    // Any first argument other than -updatequery makes the script print nothing.
    script.write("#!/bin/sh\n[ \"$1\" = -updatequery ] && cat \"$(dirname \"$0\")/vesk.out\"\n");
    script.close();
    // Execute bits are added to the existing permissions, and the result of setting them is the
    // result of the install.
    return script.setPermissions(script.permissions() | QFile::ExeOwner | QFile::ExeUser);
}

bool ClientStandIn::installReporting(const QString &appDir, const QList<Known> &components)
{
    QDir().mkpath(appDir);
    QFile list(appDir + QLatin1String("/components.txt"));
    if (!list.open(QIODevice::WriteOnly))
        return false;
    for (const Known &known : components)
        list.write(known.project + '\t' + known.name + '\t' + known.type + '\t' +
                   QFile::encodeName(known.versionFile) + '\n');
    list.close();
    QFile script(appDir + QLatin1String("/vesk"));
    if (!script.open(QIODevice::WriteOnly))
        return false;
    // For each line whose version file exists, the script reports the first line of that file as
    // the version. Components without the file are skipped, so installing a package that writes
    // the file changes the report.
    script.write("#!/bin/sh\n"
                 "[ \"$1\" = -updatequery ] || exit 0\n"
                 "printf 'Vesk messenger (stand-in)\\n<s><update>'\n"
                 "while IFS='\t' read -r project name type file; do\n"
                 "    [ -f \"$file\" ] || continue\n"
                 "    read -r version < \"$file\"\n"
                 "    printf \"<component project='%s' name='%s' type='%s' version='%s' />\" "
                 "\"$project\" \"$name\" \"$type\" \"$version\"\n"
                 "done < \"$(dirname \"$0\")/components.txt\"\n"
                 "printf '</update></s>\\n'\n");
    script.close();
    return script.setPermissions(script.permissions() | QFile::ExeOwner | QFile::ExeUser);
}

QString ClientStandIn::versionFile(const QString &root, const QString &home,
                                   const QByteArray &name, const QByteArray &type)
{
    // Plug-ins keep their version file in .Vesknet/plugins below home whatever the root; every
    // other type uses the root. For example, name "x", type "app" and root "/r" give
    // "/r/x.version".
    const QString top = type == "plugin" ? home + QLatin1String("/.Vesknet/plugins") : root;
    return top + QLatin1Char('/') + QString::fromUtf8(name) + QLatin1String(".version");
}
