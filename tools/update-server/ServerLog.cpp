/*
 * Formats access-log records into a buffer that goes to the log descriptor once it reaches 64 KiB,
 * on flush(), before reopen() switches files, and at destruction. Timestamps are UTC with
 * milliseconds, and the seconds part is formatted at most once a second per thread.
 */
#include "ServerLog.h"

#include "SocketAddress.h"

#include <QFile>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr qsizetype FlushAt = 64 * 1024;

void writeAll(int fd, const char *data, qsizetype size)
{
    while (size > 0) {
        const ssize_t done = write(fd, data, size_t(size));
        // Interrupted writes are retried; any other error or a zero-length write stops the loop,
        // dropping whatever is left.
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return;
        data += done;
        size -= done;
    }
}

void appendQuoted(QByteArray &out, const QString &text)
{
    out += '"';
    for (const char c : text.toUtf8()) {
        if (c == '"' || c == '\\')
            out += '\\';
        // Quote and backslash are escaped and line breaks become spaces, so a reason can end
        // neither its value nor the record's line.
        out += (c == '\n' || c == '\r') ? ' ' : c;
    }
    out += '"';
}

} // namespace

const char *ServerLog::name(Status status)
{
    static const char *const names[Statuses] = {"answered", "refused", "timeout",
                                                "dropped",  "closed",  "error"};
    // Indexed by the enum's value, so the names must follow the order of Status.
    return names[int(status)];
}

ServerLog::ServerLog(int fd, const QString &path) : fd(fd), path(path) {}

ServerLog::~ServerLog()
{
    flush();
    // The descriptor is closed only when a path was given; one passed without a path is left open.
    if (!path.isEmpty() && fd >= 0)
        close(fd);
}

int ServerLog::open(const QString &path)
{
    // O_CLOEXEC keeps the log out of spawned processes, and the umask narrows 0640 further.
    return ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                  0640);
}

void ServerLog::reopen()
{
    if (path.isEmpty())
        return;
    // Flushing first puts every line collected before the rotation into the old file.
    flush();
    const int next = open(path);
    if (next < 0) {
        note(QStringLiteral("cannot open the access log %1 again, writing on to the old one: %2")
                 .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    // The old file is closed only after the new one has opened, so a failure loses nothing.
    close(fd);
    fd = next;
    note(QStringLiteral("access log %1 opened again").arg(path));
}

void ServerLog::appendTime(QByteArray &out)
{
    // The seconds are formatted once a second, however many lines share them.
    thread_local time_t formattedSecond = -1;
    thread_local char formatted[32];
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != formattedSecond) {
        tm parts;
        gmtime_r(&now.tv_sec, &parts);
        strftime(formatted, sizeof formatted, "%Y-%m-%dT%H:%M:%S", &parts);
        formattedSecond = now.tv_sec;
    }
    char millis[8];
    // tv_nsec / 1000000 is 0 to 999; for example, 250000000 ns prints ".250Z".
    std::snprintf(millis, sizeof millis, ".%03dZ", int(now.tv_nsec / 1000000));
    out += formatted;
    out += millis;
}

void ServerLog::record(const sockaddr_storage &peer, const Record &record)
{
    if (fd < 0)
        return;
    appendTime(buffer);
    buffer += " peer=";
    buffer += SocketAddress::text(peer);
    if (record.via) {
        buffer += " via=";
        buffer += SocketAddress::text(*record.via);
    }
    buffer += " status=";
    buffer += name(record.status);
    char numbers[96];
    int length = 0;
    if (record.asked >= 0)
        length += std::snprintf(numbers + length, sizeof numbers - size_t(length),
                                " asked=%d updates=%d", record.asked, record.offered);
    if (record.bytes >= 0)
        length += std::snprintf(numbers + length, sizeof numbers - size_t(length), " bytes=%lld",
                                static_cast<long long>(record.bytes));
    // micros 1250 prints ms=1.250; asked and bytes appear only when they are 0 or more.
    std::snprintf(numbers + length, sizeof numbers - size_t(length), " ms=%.3f",
                  double(record.micros) / 1000.0);
    buffer += numbers;
    if (!record.reason.isEmpty()) {
        buffer += " reason=";
        appendQuoted(buffer, record.reason);
    }
    buffer += '\n';
    if (buffer.size() >= FlushAt)
        flush();
}

void ServerLog::flush()
{
    if (buffer.isEmpty())
        return;
    // The batch is discarded after this one attempt, even if writeAll stopped early.
    writeAll(fd, buffer.constData(), buffer.size());
    buffer.resize(0); // keeps the capacity for the next batch
}

void ServerLog::note(const QString &line)
{
    QByteArray text;
    appendTime(text);
    text += ' ';
    text += line.toUtf8();
    text += '\n';
    writeAll(STDERR_FILENO, text.constData(), text.size());
}
