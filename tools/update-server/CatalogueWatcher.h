#pragma once

#include "Catalogue.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

// Keeps the catalogue of a directory in memory and replaces it as a whole when the directory
// changes: inotify tells at once, and a poll of the entries' names, sizes and times catches
// what inotify misses (network file systems, a directory replaced by another). Readers take the
// catalogue in force with current() from any thread; a reload never blocks them.
class CatalogueWatcher
{
public:
    // Reads the catalogue once, now; nothing is watched until start().
    explicit CatalogueWatcher(const QString &directory);
    ~CatalogueWatcher();
    CatalogueWatcher(const CatalogueWatcher &) = delete;
    CatalogueWatcher &operator=(const CatalogueWatcher &) = delete;

    // Watches from a thread of its own; pollMs is the poll interval, useInotify false leaves
    // the poll alone.
    bool start(int pollMs, bool useInotify, QString &error);

    std::shared_ptr<const Catalogue> current() const;
    // Counts the reads of the directory, the first one included.
    quint64 generation() const { return generations.load(); }
    // The reads that succeeded, and those that failed and left the catalogue read before in
    // force (or an empty one).
    quint64 successfulReads() const { return successes.load(); }
    quint64 failedReads() const { return failures.load(); }
    // The time of the last read that succeeded, in milliseconds since the epoch; 0 for none.
    qint64 lastReadMs() const { return lastRead.load(); }
    // The entries the last read left out, with the reasons.
    QStringList problems() const;
    int skippedEntries() const { return skipped.load(); }

private:
    void reload();
    // Names, sizes and times of the entries; empty when the directory cannot be looked at.
    QByteArray signature() const;
    void watch(int pollMs);
    void addInotifyWatch();
    bool drainInotify();

    const QString directory;
    std::shared_ptr<const Catalogue> catalogue;
    QStringList lastProblems;
    mutable std::mutex problemsLock;
    std::atomic<quint64> generations{0};
    std::atomic<quint64> successes{0};
    std::atomic<quint64> failures{0};
    std::atomic<qint64> lastRead{0};
    std::atomic<int> skipped{0};
    QByteArray lastSignature;
    int inotifyFd = -1;
    int watchDescriptor = -1;
    int stopFd = -1;
    std::thread thread;
};
