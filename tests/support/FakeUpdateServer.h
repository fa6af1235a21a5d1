#pragma once

#include "LoopbackServer.h"
#include "SharedList.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <functional>

class QTcpSocket;

// A stand-in for the update server on a loopback port (one the system picks, unless given): reads
// one query document per connection (up to its closing markers) and answers through the given
// callback, which may also misbehave.
class FakeUpdateServer
{
public:
    using Answer = std::function<void(QTcpSocket &socket, const QByteArray &query)>;

    explicit FakeUpdateServer(Answer answer, quint16 port = 0);
    // Answers every query with the same document.
    static FakeUpdateServer answering(const QByteArray &document);

    bool start() { return server->start(); }
    quint16 port() const { return server->port(); }
    QList<QByteArray> queries() const;

    // An answer document with one request element per entry of children.
    static QByteArray document(const QList<QByteArray> &requests);
    static QByteArray update(const QByteArray &name, const QByteArray &type, const QByteArray &link,
                             const QByteArray &version = "2.0",
                             const QByteArray &changelog = "Fixes",
                             const QByteArray &description = "Vesk component",
                             const QByteArray &project = "vesk");

private:
    std::shared_ptr<SharedList<QByteArray>> received;
    std::shared_ptr<LoopbackServer> server;
};

// The client executable "vesk" in an application directory, as a script.
class ClientStandIn
{
public:
    // One the client knows, and the file its package installs to say which version it is.
    struct Known
    {
        QByteArray project;
        QByteArray name;
        QByteArray type;
        QString versionFile;
    };

    // Prints the given text in its update query mode, whatever is installed.
    static bool install(const QString &appDir, const QByteArray &output);
    // Reports what is installed, as a real client does: each component it knows at the version
    // its version file holds (one without the file is not reported), so that an installed
    // update changes what it reports.
    static bool installReporting(const QString &appDir, const QList<Known> &components);
    // Where a component's package puts its version file: "<name>.version" at the top of its
    // root, the application's root or the plug-ins' directory below home.
    static QString versionFile(const QString &root, const QString &home, const QByteArray &name,
                               const QByteArray &type);
};
