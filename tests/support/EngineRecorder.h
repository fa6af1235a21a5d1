#pragma once

#include <QList>
#include <QObject>
#include <QStringList>

class VeskUpdaterEngine;

// Every signal of an engine that the windows follow, in the order of emission, as words:
// "file <name>", "progress <percent>", "finished", "error <text>" (the download's and the
// installation's alike).
class EngineRecorder : public QObject
{
public:
    explicit EngineRecorder(VeskUpdaterEngine &engine);

    // True once the download or the installation has finished or failed.
    bool ended() const;
    // The percentages reported, in order.
    QList<int> progress() const;

    QStringList events;
};
