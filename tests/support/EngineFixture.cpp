#include "EngineFixture.h"

#include "engine/VeskUpdaterEngine.h"
#include "query/Update.h"

#include <QDir>
#include <QUrl>
#include <QXmlStreamReader>

EngineFixture::EngineFixture(const QString &appDir, const QList<QByteArray> &requests,
                             const QStringList &arguments)
    : appDir(appDir), arguments(arguments),
      server(FakeUpdateServer::answering(FakeUpdateServer::document(requests)))
{
    // prepare runs in the body, after every member is built, because it reads arguments and starts
    // server.
    ready = prepare(requests);
    if (!ready)
        qWarning("the client stand-in or the update server stand-in could not be prepared");
}

// The client knows every component offered, installed at no version yet: it reports each once
// its package has installed the component's version file.
bool EngineFixture::prepare(const QList<QByteArray> &requests)
{
    // Version files go below the directory that follows -root on the command line, else below
    // appDir. A trailing -root with nothing after it yields an empty root from value().
    const int rootOption = arguments.indexOf(QStringLiteral("-root"));
    const QString root = rootOption >= 0 ? arguments.value(rootOption + 1) : appDir;
    QList<ClientStandIn::Known> known;
    // The request elements are wrapped in one root element so that the reader sees a single
    // document. Every element named request, at any depth, adds one known component.
    QXmlStreamReader offered("<answer>" + requests.join() + "</answer>");
    while (!offered.atEnd()) {
        if (offered.readNext() != QXmlStreamReader::StartElement ||
            offered.name() != QLatin1String("request"))
            continue;
        const QXmlStreamAttributes attributes = offered.attributes();
        const QByteArray name = attributes.value(QLatin1String("name")).toUtf8();
        const QByteArray type = attributes.value(QLatin1String("type")).toUtf8();
        known.append({attributes.value(QLatin1String("project")).toUtf8(), name, type,
                      ClientStandIn::versionFile(root, QDir::homePath(), name, type)});
    }
    // The server is started only if the client script was written.
    return ClientStandIn::installReporting(appDir, known) && server.start();
}

EngineSettings EngineFixture::settings() const
{
    EngineSettings settings;
    pointAt(settings, appDir, ready ? server.port() : LoopbackServer::closedPort(), arguments);
    return settings;
}

EngineSettings EngineFixture::settings(quint16 packagePort) const
{
    EngineSettings withPort = settings();
    withPort.packagePort = packagePort;
    return withPort;
}

void EngineFixture::pointAt(EngineSettings &settings, const QString &appDir,
                            quint16 updateServerPort, const QStringList &arguments)
{
    settings.process = {appDir, appDir + QLatin1String("/vesk-updater"), arguments};
    settings.updateServerHost = QStringLiteral("127.0.0.1");
    settings.updateServerPort = updateServerPort;
}

QString EngineFixture::archiveOf(const VeskUpdaterEngine &engine, const QString &fileName)
{
    const QVector<Update *> updates = engine.getUpdates();
    for (int i = 0; i < updates.size(); ++i) {
        // Only the path of each link is compared, so a query string is ignored. The leading slash
        // makes "a.zip" match ".../a.zip" but not ".../ba.zip". The first match's index is the one
        // passed to getArchiveFile.
        if (QUrl(updates.at(i)->getLink()).path().endsWith(QLatin1Char('/') + fileName))
            return engine.getArchiveFile(i);
    }
    // A test that names a package the engine does not have is wrong itself; an empty name would
    // let its checks for a missing file pass.
    qFatal("no update of the engine has a link ending in %s", qPrintable(fileName));
}
