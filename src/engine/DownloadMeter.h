#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPair>
#include <QTimer>

// How much of the download has arrived, how fast it arrives and how long the rest will take:
// told when it starts and twice a second while the download runs, slow enough to be read.
class DownloadMeter : public QObject
{
    Q_OBJECT

public:
    static constexpr int IntervalMs = 500;

    DownloadMeter();

    void start(qint64 total);
    void update(qint64 done, qint64 total);
    void stop();

signals:
    // bytesPerSecond is 0 and secondsLeft -1 while they are not known yet.
    void measured(qint64 done, qint64 total, qint64 bytesPerSecond, qint64 secondsLeft);

private:
    void tell();

    QTimer ticks;
    QElapsedTimer clock;
    // (milliseconds since start, bytes done) of the last seconds: the speed is an average over
    // them, so that one slow moment does not make the time left jump.
    QList<QPair<qint64, qint64>> samples;
    qint64 done = 0;
    qint64 total = 0;
};
