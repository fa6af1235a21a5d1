#include "UpdateCheck.h"

#include "Endpoints.h"

#include "ClientOutput.h"
#include "UpdateAnswer.h"

#include <QDeadlineTimer>
#include <QProcess>

UpdateCheck::UpdateCheck(const QString &applicationDir) : applicationDir(applicationDir) {}

UpdateCheck::Outcome UpdateCheck::run(QVector<Update *> &updates)
{
    return exchange(ClientOutput::queryDocument(runClient()), updates);
}

QByteArray UpdateCheck::runClient() const
{
    QProcess client;
    client.setProcessChannelMode(QProcess::MergedChannels);
    const QDeadlineTimer deadline(Endpoints::ClientWaitMs);
    client.start(applicationDir + QLatin1String("/vesk"), {QStringLiteral("-updatequery")},
                 QIODevice::ReadWrite);
    if (!client.waitForStarted(int(deadline.remainingTime())))
        return QByteArray();
    if (!client.waitForFinished(int(deadline.remainingTime()))) {
        client.kill();
        client.waitForFinished();
        return QByteArray();
    }
    return client.readAll();
}

UpdateCheck::Outcome UpdateCheck::exchange(const QByteArray &query, QVector<Update *> &updates)
{
    // The connection of an earlier check is left open; a new check starts a new one.
    socket.abort();
    socket.connectToHost(QString::fromLatin1(Endpoints::UpdateServerHost),
                         Endpoints::UpdateServerPort, QIODevice::ReadWrite);
    if (!socket.waitForConnected(Endpoints::ServerWaitMs))
        return Outcome::NoConnection;
    socket.write(query);
    socket.waitForBytesWritten(Endpoints::ServerWaitMs);

    UpdateAnswer answer;
    for (;;) {
        answer.append(socket.readAll());
        if (answer.isComplete())
            break;
        if (!socket.waitForReadyRead(Endpoints::ServerWaitMs))
            return Outcome::CommunicationError;
    }
    updates = UpdateAnswer::readUpdates(answer.data());
    return Outcome::Answered;
}
