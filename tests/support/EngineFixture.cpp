#include "EngineFixture.h"

#include "FakeUpdateServer.h"

#include "Update.h"
#include "VeskUpdaterEngine.h"

#include <QDir>
#include <QUrl>
#include <QXmlStreamReader>

// The client knows every component offered, installed at no version yet: it reports each once
// its package has installed the component's version file.
bool EngineFixture::checkUpdates(VeskUpdaterEngine &engine, const QString &appDir,
                                 const QList<QByteArray> &requests, const QStringList &arguments)
{
    const int rootOption = arguments.indexOf(QStringLiteral("-root"));
    const QString root = rootOption >= 0 ? arguments.value(rootOption + 1) : appDir;
    QList<ClientStandIn::Known> known;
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
    if (!ClientStandIn::installReporting(appDir, known))
        return false;
    FakeUpdateServer server = FakeUpdateServer::answering(FakeUpdateServer::document(requests));
    if (!server.start())
        return false;
    pointAt(engine, appDir, server.port(), arguments);
    return engine.checkUpdates();
}

void EngineFixture::pointAt(VeskUpdaterEngine &engine, const QString &appDir,
                            quint16 updateServerPort, const QStringList &arguments)
{
    engine.setProcessContext({appDir, appDir + QLatin1String("/vesk-updater"), arguments});
    engine.updateCheck().setServer(QStringLiteral("127.0.0.1"), updateServerPort);
}

QString EngineFixture::archiveOf(const VeskUpdaterEngine &engine, const QString &fileName)
{
    const QVector<Update *> updates = engine.getUpdates();
    for (int i = 0; i < updates.size(); ++i) {
        if (QUrl(updates.at(i)->getLink()).path().endsWith(QLatin1Char('/') + fileName))
            return engine.getArchiveFile(i);
    }
    // A test that names a package the engine does not have is wrong itself; an empty name would
    // let its checks for a missing file pass.
    qFatal("no update of the engine has a link ending in %s", qPrintable(fileName));
}
