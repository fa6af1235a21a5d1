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
            while (!query.endsWith("</update></s>") && socket.waitForReadyRead(1000))
                query += socket.readAll();
            queries->append(query);
            answer(socket, query);
        },
        port);
}

FakeUpdateServer FakeUpdateServer::answering(const QByteArray &document)
{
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
    QDir().mkpath(appDir);
    const QString outputFile = appDir + QLatin1String("/vesk.out");
    QFile text(outputFile);
    if (!text.open(QIODevice::WriteOnly) || text.write(output) != output.size())
        return false;
    text.close();
    QFile script(appDir + QLatin1String("/vesk"));
    if (!script.open(QIODevice::WriteOnly))
        return false;
    script.write("#!/bin/sh\n[ \"$1\" = -updatequery ] && cat \"$(dirname \"$0\")/vesk.out\"\n");
    script.close();
    return script.setPermissions(script.permissions() | QFile::ExeOwner | QFile::ExeUser);
}
