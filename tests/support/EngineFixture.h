#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

class VeskUpdaterEngine;

// Gives an engine its list of updates the way a run does: a client stand-in in appDir prints a
// query and a stand-in update server on a loopback port answers with the given request elements.
class EngineFixture
{
public:
    static bool checkUpdates(VeskUpdaterEngine &engine, const QString &appDir,
                             const QList<QByteArray> &requests, const QStringList &arguments = {});
};
