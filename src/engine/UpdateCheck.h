#pragma once

#include <QByteArray>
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

    explicit UpdateCheck(const QString &applicationDir = QString());

    void setApplicationDir(const QString &dir) { applicationDir = dir; }

    // The updates the server offered, in its order, owned by the caller; filled only when the
    // answer was received and read.
    Outcome run(QVector<Update *> &updates);

private:
    QByteArray runClient() const;
    Outcome exchange(const QByteArray &query, QVector<Update *> &updates);

    QString applicationDir;
    // Left open after the answer, as the server expects of a client.
    QTcpSocket socket;
};
