#include "UpdateCheck.h"

#include "ClientOutput.h"
#include "ClientRun.h"
#include "UpdateAnswer.h"

#include <QNetworkProxy>

UpdateCheck::UpdateCheck(const QString &applicationDir) : applicationDir(applicationDir) {}

void UpdateCheck::setServer(const QString &host, quint16 port)
{
    this->host = host;
    this->port = port;
}

UpdateCheck::Outcome UpdateCheck::run(QVector<Update *> &updates)
{
    query = ClientOutput::queryDocument(runClient());
    return exchange(query, updates);
}

// Whether the client started and how it ended are not looked at: a client that overran its
// bounds printed nothing.
QByteArray UpdateCheck::runClient() const
{
    return ClientRun::run(applicationDir, Endpoints::ClientWaitMs).output;
}

UpdateCheck::Outcome UpdateCheck::exchange(const QByteArray &query, QVector<Update *> &updates)
{
    const QDeadlineTimer deadline(waits.exchangeMs);
    // The connection of an earlier check is left open; a new check starts a new one.
    socket.abort();
    socket.setReadBufferSize(Endpoints::ServerReadBufferBytes);
    // The update server speaks plain TCP, which no HTTP proxy of the environment carries.
    socket.setProxy(QNetworkProxy::NoProxy);
    socket.connectToHost(host, port, QIODevice::ReadWrite);
    if (!socket.waitForConnected(nextWaitMs(deadline))) {
        socket.abort();
        return Outcome::NoConnection;
    }
    socket.write(query);
    socket.waitForBytesWritten(nextWaitMs(deadline));
    const Outcome outcome = receive(deadline, updates);
    if (outcome != Outcome::Answered)
        socket.abort();
    return outcome;
}

UpdateCheck::Outcome UpdateCheck::receive(const QDeadlineTimer &deadline,
                                          QVector<Update *> &updates)
{
    UpdateAnswer answer;
    for (;;) {
        answer.append(socket.readAll());
        if (answer.isComplete()) {
            return UpdateAnswer::read(answer.data(), updates) ? Outcome::Answered
                                                              : Outcome::CommunicationError;
        }
        if (answer.hasFailed() || deadline.hasExpired() ||
            !socket.waitForReadyRead(nextWaitMs(deadline)))
            return Outcome::CommunicationError;
    }
}

int UpdateCheck::nextWaitMs(const QDeadlineTimer &deadline) const
{
    return int(qMin<qint64>(waits.eachMs, deadline.remainingTime()));
}
