/*
 * Holds the catalogue of one directory and rebuilds it on a thread of its own when the directory
 * changes. The constructor reads once. start() creates an eventfd used only to stop the thread,
 * and optionally an inotify descriptor, then launches watch(). watch() waits on both, lets a burst
 * of inotify events settle, and at each poll interval compares a signature of the listing with the
 * one taken at the last reload. Either way reload() reads a new Catalogue and publishes it with an
 * atomic shared_ptr store. The destructor signals the eventfd and joins the thread before it
 * closes the descriptors.
 */
#include "CatalogueWatcher.h"

#include "ServerLog.h"

#include <QDateTime>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <vector>

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// A burst of publications (rsync of many entries) becomes one reload.
constexpr int SettleMs = 50;
// Settling waits until events pause for SettleMs, but never longer than MaxSettleMs in all.
constexpr int MaxSettleMs = 250;

// Entries created, removed, renamed or written and closed, plus the directory itself going away;
// IN_ONLYDIR refuses a watch on a path that is not a directory.
constexpr uint32_t WatchedEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

int remainingMs(Clock::time_point until)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    // Clamped at 0, because a negative timeout would make poll() wait without end.
    return int(std::max<decltype(left)>(left, 0));
}

} // namespace

CatalogueWatcher::CatalogueWatcher(const QString &directory) : directory(directory)
{
    reload();
}

CatalogueWatcher::~CatalogueWatcher()
{
    // The thread exists only after start(); writing one to the eventfd wakes its poll, and watch()
    // returns.
    if (thread.joinable()) {
        const uint64_t one = 1;
        if (write(stopFd, &one, sizeof one) < 0)
            ServerLog::note(QStringLiteral("catalogue: cannot stop the watcher"));
        thread.join();
    }
    // The descriptors are closed only after the join, so the thread never polls a closed
    // descriptor.
    for (int fd : {inotifyFd, stopFd}) {
        if (fd >= 0)
            close(fd);
    }
}

bool CatalogueWatcher::start(int pollMs, bool useInotify, QString &error)
{
    stopFd = eventfd(0, EFD_CLOEXEC);
    if (stopFd < 0) {
        error = QStringLiteral("eventfd: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    if (useInotify) {
        inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // Without inotify the thread still starts and relies on the poll alone.
        if (inotifyFd < 0)
            ServerLog::note(QStringLiteral("catalogue: no inotify (%1), polling every %2 ms")
                                .arg(QString::fromLocal8Bit(strerror(errno)))
                                .arg(pollMs));
        else
            addInotifyWatch();
    }
    thread = std::thread([this, pollMs] { watch(pollMs); });
    return true;
}

std::shared_ptr<const Catalogue> CatalogueWatcher::current() const
{
    // Pairs with the atomic stores in reload(): a reader gets the old or the new catalogue whole
    // and keeps it alive while it holds the pointer.
    return std::atomic_load(&catalogue);
}

QStringList CatalogueWatcher::problems() const
{
    std::lock_guard<std::mutex> lock(problemsLock);
    return lastProblems;
}

void CatalogueWatcher::reload()
{
    // Taken before reading: a change made while the entries are read shows at the next poll.
    lastSignature = signature();
    const auto started = Clock::now();
    QStringList problems;
    std::shared_ptr<const Catalogue> next = Catalogue::read(directory, problems);
    for (const QString &problem : std::as_const(problems))
        ServerLog::note(QStringLiteral("catalogue: skipped %1").arg(problem));
    if (next) {
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        ServerLog::note(QStringLiteral("catalogue: %1 components from %2 in %3 ms")
                            .arg(next->components())
                            .arg(directory)
                            .arg(took.count()));
        std::atomic_store(&catalogue, std::move(next));
        skipped = int(problems.size());
        lastRead = QDateTime::currentMSecsSinceEpoch();
        ++successes;
    } else if (!current()) {
        ++failures;
        std::atomic_store(&catalogue, std::make_shared<const Catalogue>());
    } else {
        ++failures;
        // A directory being replaced, or a moment without descriptors, must not empty the
        // catalogue; the next poll that sees the directory reads it again.
        ServerLog::note(QStringLiteral("catalogue: keeping the %1 components read before")
                            .arg(current()->components()));
        // A cleared signature differs from the next one taken, so the next poll that sees the
        // directory reads it again.
        lastSignature.clear();
    }
    {
        std::lock_guard<std::mutex> lock(problemsLock);
        // Problems are replaced on each read, failed ones included.
        lastProblems = problems;
    }
    ++generations;
}

QByteArray CatalogueWatcher::signature() const
{
    const QByteArray path = QFile::encodeName(directory);
    struct stat status;
    DIR *dir = stat(path.constData(), &status) == 0 ? opendir(path.constData()) : nullptr;
    if (!dir)
        return QByteArray();
    // The directory's inode heads the signature, so a replaced directory differs even when its
    // entries match.
    QByteArray text = QByteArray::number(qulonglong(status.st_ino)) + '\n';
    std::vector<QByteArray> lines;
    while (const dirent *entry = readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (!Catalogue::isEntryName(QFile::decodeName(name)) ||
            fstatat(dirfd(dir), entry->d_name, &status, 0) != 0)
            continue;
        // A file rewritten in place changes size or time; a file renamed over another changes the
        // inode.
        lines.push_back(name + ' ' + QByteArray::number(qlonglong(status.st_size)) + ' ' +
                        QByteArray::number(qlonglong(status.st_mtim.tv_sec)) + '.' +
                        QByteArray::number(qlonglong(status.st_mtim.tv_nsec)) + ' ' +
                        QByteArray::number(qulonglong(status.st_ino)) + '\n');
    }
    closedir(dir);
    // readdir order is not fixed, so the lines are sorted to make equal listings give equal
    // signatures.
    std::sort(lines.begin(), lines.end());
    for (const QByteArray &line : lines)
        text += line;
    return text;
}

// Without a watch (the directory is gone for now) the poll still finds changes.
void CatalogueWatcher::addInotifyWatch()
{
    // The old watch is removed first, so a replaced directory's events stop arriving under a stale
    // descriptor.
    if (watchDescriptor >= 0)
        inotify_rm_watch(inotifyFd, watchDescriptor);
    watchDescriptor =
        inotify_add_watch(inotifyFd, QFile::encodeName(directory).constData(), WatchedEvents);
}

// True when an event concerns an entry or the directory itself.
bool CatalogueWatcher::drainInotify()
{
    bool changed = false;
    alignas(inotify_event) char buffer[16 * 1024];
    ssize_t length;
    // The descriptor is non-blocking, so the loop ends once nothing is left to read.
    while ((length = read(inotifyFd, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < length;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            // Each event takes its header plus len bytes of name.
            at += ssize_t(sizeof(inotify_event) + event->len);
            // An overflowed queue has lost events, so it counts as a change whatever they
            // concerned.
            if (event->mask & IN_Q_OVERFLOW) {
                changed = true;
            } else if (event->wd != watchDescriptor) {
                // Events of an earlier watch are ignored.
                continue;
            } else if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                // The directory went away or was moved: the poll finds its successor.
                if (event->mask & IN_MOVE_SELF)
                    inotify_rm_watch(inotifyFd, watchDescriptor);
                watchDescriptor = -1;
                changed = true;
            } else if (event->len > 0 &&
                       Catalogue::isEntryName(QFile::decodeName(QByteArray(event->name)))) {
                changed = true;
            }
        }
    }
    return changed;
}

void CatalogueWatcher::watch(int pollMs)
{
    // The first poll comes one interval after start, since the constructor has just read.
    auto nextPoll = Clock::now() + std::chrono::milliseconds(pollMs);
    for (;;) {
        pollfd fds[2] = {{stopFd, POLLIN, 0}, {inotifyFd, POLLIN, 0}};
        const nfds_t count = inotifyFd >= 0 ? 2 : 1;
        // EINTR goes round again; any other failure of poll ends watching.
        if (poll(fds, count, remainingMs(nextPoll)) < 0 && errno != EINTR)
            return;
        if (fds[0].revents)
            return;
        bool changed = false;
        if (count == 2 && (fds[1].revents & POLLIN) && drainInotify()) {
            changed = true;
            const auto settled = Clock::now() + std::chrono::milliseconds(MaxSettleMs);
            // Keeps draining while events arrive within SettleMs of each other, up to MaxSettleMs
            // after the first: with events every 30 ms, draining stops at 250 ms, and one reload
            // follows.
            while (poll(&fds[1], 1, std::min(SettleMs, remainingMs(settled))) > 0)
                drainInotify();
        }
        if (Clock::now() >= nextPoll) {
            nextPoll = Clock::now() + std::chrono::milliseconds(pollMs);
            const QByteArray now = signature();
            // A directory that cannot be looked at now changes nothing: when it can again,
            // its signature differs from the last one read.
            if (!now.isEmpty() && now != lastSignature) {
                changed = true;
                // A directory replaced by another (a symbolic link switched to a new
                // release, say) needs a new watch.
                if (inotifyFd >= 0 &&
                    now.left(now.indexOf('\n')) != lastSignature.left(lastSignature.indexOf('\n')))
                    addInotifyWatch();
            } else if (inotifyFd >= 0 && watchDescriptor < 0) {
                // Re-arms inotify when the directory is back but its signature shows no change.
                addInotifyWatch();
            }
        }
        if (changed)
            reload();
    }
}
