/*
 * Records an engine's download and install signals as text events in emission order. The same
 * handlers serve both phases, so one list holds both without telling them apart. ended() and
 * progress() read that list back.
 */
#include "EngineRecorder.h"

#include "engine/VeskUpdaterEngine.h"

EngineRecorder::EngineRecorder(VeskUpdaterEngine &engine)
{
    const auto file = [this](const QString &name) { events << QStringLiteral("file ") + name; };
    const auto progress = [this](int done) { events << QStringLiteral("progress %1").arg(done); };
    const auto finished = [this] { events << QStringLiteral("finished"); };
    // The recorder is the context of every connection, so the connections end when it is
    // destroyed.
    connect(&engine, &VeskUpdaterEngine::downloadFile, this, file);
    connect(&engine, &VeskUpdaterEngine::downloadProgress, this, progress);
    connect(&engine, &VeskUpdaterEngine::downloadFinished, this, finished);
    connect(&engine, &VeskUpdaterEngine::installFile, this, file);
    connect(&engine, &VeskUpdaterEngine::installProgress, this, progress);
    connect(&engine, &VeskUpdaterEngine::installFinished, this, finished);
    connect(&engine, &VeskUpdaterEngine::error, this,
            [this](const QString &text) { events << QStringLiteral("error ") + text; });
}

bool EngineRecorder::ended() const
{
    return !events.isEmpty() && (events.last() == QLatin1String("finished") ||
                                 events.last().startsWith(QLatin1String("error ")));
}

QList<int> EngineRecorder::progress() const
{
    QList<int> values;
    for (const QString &event : events) {
        if (event.startsWith(QLatin1String("progress ")))
            values.append(event.mid(9).toInt());
    }
    return values;
}
