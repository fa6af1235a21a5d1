#pragma once

#include "Catalogue.h"

#include <QHash>
#include <QObject>
#include <QTcpServer>

class QTcpSocket;

// Serves the update query protocol: one query document per connection, answered with one
// request element per queried component. Any number of clients at once.
class UpdateServer : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 MaxQueryBytes = 1024 * 1024;
    static constexpr int QueryTimeoutMs = 15000;

    explicit UpdateServer(const QString &catalogueDir, QObject *parent = nullptr);

    bool listen(const QHostAddress &address, quint16 port);
    QString errorString() const { return server.errorString(); }
    quint16 serverPort() const { return server.serverPort(); }

    // The answer document for a query document; false when the query is malformed.
    bool answer(const QByteArray &query, QByteArray &document, QString &problem) const;

private:
    void accept();
    void receive(QTcpSocket *socket);
    void drop(QTcpSocket *socket, const QString &why);
    static void log(const QString &line);

    Catalogue catalogue;
    QTcpServer server;
    QHash<QTcpSocket *, QByteArray> buffers;
};
