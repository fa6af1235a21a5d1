#pragma once

#include "engine/Endpoints.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>
#include <QTcpSocket>
#include <QVector>

class Update;

// One check for updates: the client prints the query document of the installed components, the
// update server answers it. Blocks while it works; reports how it ended as a value.
class UpdateCheck
{
public:
    enum class Outcome { Answered, NoConnection, CommunicationError };

    // How long the check waits for the update server.
    struct Waits
    {
        // Each wait: for the connection, for the query to be written, for every piece of the
        // answer.
        int eachMs = Endpoints::ServerWaitMs;
        // The whole exchange: connect, send and receive together.
        int exchangeMs = Endpoints::ServerExchangeMs;
    };

    explicit UpdateCheck(const QString &applicationDir = QString());

    void setServer(const QString &host, quint16 port);
    void setWaits(const Waits &waits) { this->waits = waits; }

    // The updates the server offered, in its order, owned by the caller; filled only when the
    // answer was received and read.
    Outcome run(QVector<Update *> &updates);

    // The query document of the last check, as the client printed it.
    const QByteArray &sentQuery() const { return query; }

private:
    QByteArray runClient() const;
    Outcome exchange(const QByteArray &query, QVector<Update *> &updates);
    Outcome receive(const QDeadlineTimer &deadline, QVector<Update *> &updates);
    int nextWaitMs(const QDeadlineTimer &deadline) const;

    QString applicationDir;
    QByteArray query;
    QString host = QString::fromLatin1(Endpoints::UpdateServerHost);
    quint16 port = Endpoints::UpdateServerPort;
    Waits waits;
    // Left open after the answer, as the server expects of a client.
    QTcpSocket socket;
};
