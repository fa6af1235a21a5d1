#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

class VeskUpdaterEngine;

// Gives an engine its list of updates the way a run does: a client stand-in in appDir prints a
// query and a stand-in update server on a loopback port answers with the given request elements.
class EngineFixture
{
public:
    // Runs the engine on behalf of the installation in appDir, with the given command line, and
    // points its update check at a loopback port.
    static void pointAt(VeskUpdaterEngine &engine, const QString &appDir, quint16 updateServerPort,
                        const QStringList &arguments = {});
    // Where the engine stores the package whose link ends in fileName; ends the test process
    // when there is none.
    static QString archiveOf(const VeskUpdaterEngine &engine, const QString &fileName);
    static bool checkUpdates(VeskUpdaterEngine &engine, const QString &appDir,
                             const QList<QByteArray> &requests, const QStringList &arguments = {});
};
