/*
 * Runs the relay script under python3 as a child process and ties its life to this object. start()
 * waits for the script to announce that it is listening, and the destructor kills it if it still
 * runs.
 */
#include "LatencyRelay.h"

LatencyRelay::LatencyRelay(const QString &listen, const QString &to, int delayMs)
    : listen(listen), to(to), delayMs(delayMs)
{
}

LatencyRelay::~LatencyRelay()
{
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
    }
}

bool LatencyRelay::start()
{
    // Only stderr is forwarded, so stdout stays readable for the listening line.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral("/usr/bin/python3"),
                  {QStringLiteral(VESK_TEST_SUPPORT_DIR "/latency-relay"),
                   QStringLiteral("--listen"), listen, QStringLiteral("--to"), to,
                   QStringLiteral("--delay-ms"), QString::number(delayMs)});
    if (!process.waitForStarted(10000))
        return false;
    while (!process.canReadLine()) {
        if (!process.waitForReadyRead(10000))
            return false;
    }
    // The first output line must begin with "listening "; anything else counts as a failed start.
    return process.readLine().startsWith("listening ");
}
