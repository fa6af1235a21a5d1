#include "EngineFixture.h"

#include "FakeUpdateServer.h"

#include "Update.h"
#include "VeskUpdaterEngine.h"

#include <QUrl>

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
