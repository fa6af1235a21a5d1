#include "EngineFixture.h"

#include "FakeUpdateServer.h"

#include "VeskUpdaterEngine.h"

bool EngineFixture::checkUpdates(VeskUpdaterEngine &engine, const QString &appDir,
                                 const QList<QByteArray> &requests, const QStringList &arguments)
{
    if (!ClientStandIn::install(appDir, "<s><update></update></s>"))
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
