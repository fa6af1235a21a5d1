#pragma once

#include "Catalogue.h"
#include "ServerLog.h"
#include "UpdateServer.h"

#include <QByteArray>
#include <QHash>

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

class CatalogueWatcher;

// The server's figures in Prometheus' text format: queries by what became of them and the time
// they took, offers and the versions that clients report (by component and version of the
// catalogue; everything else counts as "other", so that no client can add series), connections
// open, accept pauses and the catalogue's readings. The connection loop's thread counts, any
// thread renders.
class ServerMetrics
{
public:
    explicit ServerMetrics(const CatalogueWatcher &catalogue);
    ServerMetrics(const ServerMetrics &) = delete;
    ServerMetrics &operator=(const ServerMetrics &) = delete;

    void connectionsOpen(int count) { open.store(count, std::memory_order_relaxed); }
    void acceptPaused() { pauses.add(); }
    void finished(ServerLog::Status status, qint64 micros);
    void answered(const UpdateServer::Outcomes &outcomes);

    QByteArray render() const;

private:
    // Written by one thread only and read by others: a relaxed load and store is enough, and
    // costs no more than a plain increment.
    class Counter
    {
    public:
        void add(quint64 by = 1)
        {
            value.store(value.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
        }
        quint64 get() const { return value.load(std::memory_order_relaxed); }

    private:
        std::atomic<quint64> value{0};
    };
    struct Series
    {
        QByteArray labels; // project="...",name="...",type="...",version="..."
        bool offerable = false;
        Counter offers;
        Counter reported;
    };
    static constexpr int Buckets = 16;
    static const qint64 BucketMicros[Buckets];

    void follow(const std::shared_ptr<const Catalogue> &catalogue);
    Series &series(const QByteArray &labels);
    void renderQueries(QByteArray &out) const;
    void renderDurations(QByteArray &out) const;
    void renderComponents(QByteArray &out) const;
    void renderCatalogue(QByteArray &out) const;

    const CatalogueWatcher &catalogue;
    std::array<Counter, ServerLog::Statuses> queries;
    std::array<Counter, Buckets + 1> durations; // the last one above every bound
    Counter durationMicros;
    std::atomic<int> open{0};
    Counter pauses;

    // The series only grow, and only when a catalogue with new components or versions comes:
    // their number stays within what the operator published.
    mutable std::mutex seriesLock;
    std::deque<Series> allSeries;
    QHash<QByteArray, Series *> seriesByLabels;
    Series *other = nullptr;

    // The connection loop's thread only: the series of the catalogue met last, by its labels.
    std::shared_ptr<const Catalogue> followed;
    std::vector<Series *> seriesOfLabel;
};
