/*
 * Starts the client with -updatequery and collects its merged output under one deadline and one
 * byte bound. It then sorts how the client ended into a Result.
 */
#include "ClientRun.h"

#include "Endpoints.h"

#include <QDeadlineTimer>
#include <QProcess>

namespace {

// Used only for the two overruns; the output read so far is dropped from the result.
ClientRun::Result ended(QProcess &client, ClientRun::Ending ending)
{
    client.kill();
    client.waitForFinished();
    return {ending, 0, {}, {}};
}

} // namespace

ClientRun::Result ClientRun::run(const QString &applicationDir, int limitMs)
{
    QProcess client;
    client.setProcessChannelMode(QProcess::MergedChannels);
    const QDeadlineTimer deadline(limitMs);
    client.start(applicationDir + QLatin1String("/vesk"), {QStringLiteral("-updatequery")},
                 QIODevice::ReadWrite);
    if (!client.waitForStarted(int(deadline.remainingTime())))
        return {Ending::NotStarted, 0, {}, client.errorString()};
    QByteArray output;
    while (client.state() != QProcess::NotRunning) {
        if (deadline.hasExpired())
            return ended(client, Ending::TimedOut);
        // Waits at most 100 ms at a time so the deadline is checked again even when the client
        // prints nothing; with 60000 ms left it still waits only 100 ms.
        client.waitForReadyRead(int(qMin<qint64>(deadline.remainingTime(), 100)));
        output += client.readAll();
        if (output.size() > Endpoints::ClientOutputBytes)
            return ended(client, Ending::TooMuch);
    }
    // What arrived between the last read and the end of the process still counts against the
    // bound.
    output += client.readAll();
    if (output.size() > Endpoints::ClientOutputBytes)
        return {Ending::TooMuch, 0, {}, {}};
    if (client.exitStatus() == QProcess::CrashExit)
        return {Ending::Killed, client.exitCode(), output, {}};
    return {Ending::Exited, client.exitCode(), output, {}};
}
