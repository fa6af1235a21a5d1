#pragma once

#include <QString>

#include <memory>

// One updater at a time works on the staging directories, the journal and its download: the
// first takes an exclusive flock(2) on ~/.Vesknet/.vesk-update.lock and holds it to the end of
// its run, when it removes the file. The kernel lets go of the lock when the process ends,
// however it ends, so nothing written in the file has to be trusted: an empty file, garbage or
// another host's name blocks nothing.
// Within one process the lock is shared: whoever asks for it while the process holds it gets the
// same lock, and it is let go when the last holder lets go.
class UpdaterLock
{
public:
    enum class State {
        Taken,
        Busy,   // another process holds it
        Failed, // the lock file could not be made or opened
    };

    struct Attempt
    {
        std::shared_ptr<UpdaterLock> lock; // null unless Taken
        State state = State::Failed;
        QString reason; // the system's reason, when Failed
    };

    static Attempt acquire(const QString &home);
    static QString path(const QString &home);

    ~UpdaterLock();
    UpdaterLock(const UpdaterLock &) = delete;
    UpdaterLock &operator=(const UpdaterLock &) = delete;

private:
    UpdaterLock(int descriptor, const QString &file) : descriptor(descriptor), file(file) {}

    int descriptor;
    QString file;
};
