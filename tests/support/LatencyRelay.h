#pragma once

#include <QProcess>
#include <QString>

// The latency relay (latency-relay beside this file) as a test starts it: it listens on one
// address and port and passes every connection on to another, each direction delayed.
class LatencyRelay
{
public:
    LatencyRelay(const QString &listen, const QString &to, int delayMs);
    ~LatencyRelay();

    // Starts the relay and waits until it listens; false when it does not.
    bool start();

private:
    QString listen;
    QString to;
    int delayMs;
    QProcess process;
};
