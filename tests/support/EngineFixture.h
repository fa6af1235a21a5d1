#pragma once

#include "FakeUpdateServer.h"

#include "engine/EngineSettings.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

class VeskUpdaterEngine;

// What an engine's update check talks to in a run, prepared before the engine exists: a client
// stand-in in appDir reports the components offered and a stand-in update server on a loopback
// port answers with the given request elements. An engine made with settings() checks against
// them for as long as the fixture lives.
class EngineFixture
{
public:
    EngineFixture(const QString &appDir, const QList<QByteArray> &requests,
                  const QStringList &arguments = {});

    // The settings of an engine run on behalf of the installation in appDir with the given
    // command line, its update check pointed at the stand-in server. When the stand-ins could
    // not be prepared they point at a closed port, so that the check fails.
    EngineSettings settings() const;
    // The same, its packages fetched from packagePort.
    EngineSettings settings(quint16 packagePort) const;

    // Runs the engine on behalf of the installation in appDir, with the given command line, and
    // points its update check at a loopback port.
    static void pointAt(EngineSettings &settings, const QString &appDir, quint16 updateServerPort,
                        const QStringList &arguments = {});
    // Where the engine stores the package whose link ends in fileName; ends the test process
    // when there is none.
    static QString archiveOf(const VeskUpdaterEngine &engine, const QString &fileName);

private:
    bool prepare(const QList<QByteArray> &requests);

    QString appDir;
    QStringList arguments;
    FakeUpdateServer server;
    bool ready = false;
};
