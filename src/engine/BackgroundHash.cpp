#include "BackgroundHash.h"

#include "Blake2bHash.h"

#include <QList>
#include <QThreadPool>

#include <condition_variable>
#include <mutex>

namespace {

// Enough to keep the hashing thread busy between two pieces of a fast download, little enough
// that a slow hash holds no more memory than this.
constexpr qint64 MaxWaitingBytes = 2 * 1024 * 1024;

} // namespace

struct BackgroundHash::Shared
{
    std::mutex mutex;
    std::condition_variable changed;
    QList<QByteArray> waiting;
    qint64 waitingBytes = 0;
    bool hashing = false;
    // Touched only by the task while hashing is true, and by the owner while it is false.
    Blake2bHash hash;

    // Hashes what waits until nothing does.
    static void work(const std::shared_ptr<Shared> &shared)
    {
        std::unique_lock<std::mutex> lock(shared->mutex);
        while (!shared->waiting.isEmpty()) {
            const QByteArray piece = shared->waiting.takeFirst();
            lock.unlock();
            shared->hash.add(piece);
            lock.lock();
            shared->waitingBytes -= piece.size();
            shared->changed.notify_all();
        }
        shared->hashing = false;
        shared->changed.notify_all();
    }

    void waitUntilHashed(std::unique_lock<std::mutex> &lock)
    {
        changed.wait(lock, [this] { return !hashing; });
    }
};

BackgroundHash::BackgroundHash() : shared(std::make_shared<Shared>()) {}

// A task still at work keeps what it works on.
BackgroundHash::~BackgroundHash() = default;

void BackgroundHash::add(const QByteArray &data)
{
    if (data.isEmpty())
        return;
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->changed.wait(lock, [this] { return shared->waitingBytes < MaxWaitingBytes; });
    shared->waiting.append(data);
    shared->waitingBytes += data.size();
    if (shared->hashing)
        return;
    shared->hashing = true;
    QThreadPool::globalInstance()->start([shared = shared] { Shared::work(shared); });
}

void BackgroundHash::reset()
{
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->waitUntilHashed(lock);
    shared->hash = Blake2bHash();
}

QByteArray BackgroundHash::result()
{
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->waitUntilHashed(lock);
    const QByteArray digest = shared->hash.result();
    shared->hash = Blake2bHash();
    return digest;
}
