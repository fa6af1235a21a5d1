/*
 * Keeps (time, bytes) samples over a sliding window of about five seconds. On start and on each
 * tick of a timer, it turns them into speed and time left for the measured signal.
 */
#include "engine/DownloadMeter.h"

namespace {

constexpr qint64 WindowMs = 5000;

} // namespace

DownloadMeter::DownloadMeter()
{
    ticks.setInterval(IntervalMs);
    connect(&ticks, &QTimer::timeout, this, &DownloadMeter::tell);
}

void DownloadMeter::start(qint64 size)
{
    done = 0;
    total = size;
    samples.clear();
    clock.start();
    samples.append({0, 0});
    ticks.start();
    // The window shows the size at once, also of a download over before the first tick.
    tell();
}

void DownloadMeter::update(qint64 bytes, qint64 size)
{
    done = bytes;
    total = size;
    // Updates before start() or after stop() keep the figures but add no sample.
    if (!clock.isValid())
        return;
    const qint64 now = clock.elapsed();
    samples.append({now, bytes});
    // Sample 0 is dropped only while sample 1 is also older than the window, so the oldest kept
    // stays at or before the window's start and at least two samples remain.
    while (samples.size() > 2 && now - samples.at(1).first > WindowMs)
        samples.removeFirst();
}

void DownloadMeter::stop()
{
    ticks.stop();
    clock.invalidate();
}

void DownloadMeter::tell()
{
    const QPair<qint64, qint64> &oldest = samples.first();
    const qint64 elapsed = clock.elapsed() - oldest.first;
    const qint64 speed = elapsed > 0 ? qMax<qint64>(0, (done - oldest.second) * 1000 / elapsed) : 0;
    // Rounds up: 1000 bytes left at 300 bytes/s gives 4 s.
    const qint64 left = speed > 0 && total > done ? (total - done + speed - 1) / speed : -1;
    emit measured(done, total, speed, total > 0 && done >= total ? 0 : left);
}
