#include "UpdateServer.h"

#include <QDateTime>
#include <QTcpSocket>
#include <QTimer>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <cstdio>

namespace {

const QByteArray QueryEnd = "</update></s>";

const char *const UpdateFields[] = {"version",  "description", "copyrights", "webpage",
                                    "email",    "changelog",   "link",       "author",
                                    "critical", "timestamp"};

} // namespace

UpdateServer::UpdateServer(const QString &catalogueDir, QObject *parent)
    : QObject(parent), catalogue(catalogueDir)
{
    connect(&server, &QTcpServer::newConnection, this, &UpdateServer::accept);
}

bool UpdateServer::listen(const QHostAddress &address, quint16 port)
{
    return server.listen(address, port);
}

void UpdateServer::log(const QString &line)
{
    std::fprintf(stderr, "%s %s\n", qPrintable(QDateTime::currentDateTime().toString(Qt::ISODate)),
                 qPrintable(line));
    std::fflush(stderr);
}

void UpdateServer::accept()
{
    while (QTcpSocket *socket = server.nextPendingConnection()) {
        buffers.insert(socket, QByteArray());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { receive(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            buffers.remove(socket);
            socket->deleteLater();
        });
        auto *timeout = new QTimer(socket);
        timeout->setSingleShot(true);
        connect(timeout, &QTimer::timeout, this,
                [this, socket] { drop(socket, QStringLiteral("no complete query in time")); });
        timeout->start(QueryTimeoutMs);
    }
}

void UpdateServer::drop(QTcpSocket *socket, const QString &why)
{
    log(QStringLiteral("%1: %2").arg(socket->peerAddress().toString(), why));
    buffers.remove(socket);
    socket->abort();
    socket->deleteLater();
}

void UpdateServer::receive(QTcpSocket *socket)
{
    if (!buffers.contains(socket))
        return;
    QByteArray &buffer = buffers[socket];
    buffer += socket->readAll();
    const qsizetype end = buffer.indexOf(QueryEnd);
    if (end < 0) {
        if (buffer.size() > MaxQueryBytes)
            drop(socket, QStringLiteral("query larger than %1 bytes").arg(MaxQueryBytes));
        return;
    }
    const QByteArray query = buffer.left(end + QueryEnd.size());
    QByteArray document;
    QString problem;
    if (!answer(query, document, problem)) {
        drop(socket, QStringLiteral("malformed query: ") + problem);
        return;
    }
    log(QStringLiteral("%1: answered %2 bytes")
            .arg(socket->peerAddress().toString())
            .arg(document.size()));
    buffers.remove(socket);
    if (auto *timeout = socket->findChild<QTimer *>())
        timeout->stop();
    socket->write(document);
    socket->disconnectFromHost();
}

bool UpdateServer::answer(const QByteArray &query, QByteArray &document, QString &problem) const
{
    const qsizetype start = query.indexOf("<s>");
    if (start < 0) {
        problem = QStringLiteral("no <s> marker");
        return false;
    }
    const QList<Catalogue::Entry> published = catalogue.entries();
    QXmlStreamReader reader(query.mid(start));
    QXmlStreamWriter writer(&document);
    writer.writeStartDocument();
    writer.writeStartElement(QStringLiteral("updates"));
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement ||
            reader.name() != QLatin1String("component"))
            continue;
        const QXmlStreamAttributes attributes = reader.attributes();
        const QString project = attributes.value(QLatin1String("project")).toString();
        const QString name = attributes.value(QLatin1String("name")).toString();
        const QString type = attributes.value(QLatin1String("type")).toString();
        const QString installed = attributes.value(QLatin1String("version")).toString();

        writer.writeStartElement(QStringLiteral("request"));
        writer.writeAttribute(QStringLiteral("project"), project);
        writer.writeAttribute(QStringLiteral("name"), name);
        writer.writeAttribute(QStringLiteral("type"), type);
        const Catalogue::Entry entry = Catalogue::newest(published, project, name, type);
        if (entry.name.isEmpty()) {
            writer.writeEmptyElement(QStringLiteral("noSuchComponent"));
        } else if (Catalogue::compareVersions(entry.fields.value(QStringLiteral("version")),
                                              installed) <= 0) {
            writer.writeEmptyElement(QStringLiteral("latest"));
        } else {
            for (const char *field : UpdateFields) {
                const QString key = QLatin1String(field);
                if (entry.fields.contains(key))
                    writer.writeTextElement(key, entry.fields.value(key));
            }
        }
        writer.writeEndElement();
    }
    if (reader.hasError()) {
        problem = reader.errorString();
        return false;
    }
    writer.writeEndElement();
    writer.writeEndDocument();
    return true;
}
