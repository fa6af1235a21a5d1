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
    engine.setProcessContext({appDir, appDir + QLatin1String("/vesk-updater"), arguments});
    engine.updateCheck().setServer(QStringLiteral("127.0.0.1"), server.port());
    return engine.checkUpdates();
}
