#pragma once

#include <QByteArray>
#include <QString>

#include <sys/socket.h>

// The server's two logs. The access log has one line per connection in key=value form: the
// peer (and the balancer it came through), what became of it, the components asked and
// offered, the answer's size and the time from accept to the last byte written. Lines are
// collected and written in batches by flush(). Notes on everything else go to standard error,
// one write per line.
class ServerLog
{
public:
    enum class Status { Answered, Refused, Timeout, Dropped, Closed, Error };
    static constexpr int Statuses = int(Status::Error) + 1;
    static const char *name(Status status);

    struct Record
    {
        Status status = Status::Answered;
        const sockaddr_storage *via = nullptr; // the balancer that named the peer
        int asked = -1;
        int offered = -1;
        qsizetype bytes = -1;
        qint64 micros = 0;
        QString reason;
    };

    // fd -1 keeps no access log. With a path, reopen() opens the file there again.
    explicit ServerLog(int fd, const QString &path = QString());
    ~ServerLog();
    ServerLog(const ServerLog &) = delete;
    ServerLog &operator=(const ServerLog &) = delete;

    void record(const sockaddr_storage &peer, const Record &record);
    void flush();
    // After a rotation: writes what is collected to the file open now and continues in a new
    // file at the path; when that cannot be opened, the file open now stays.
    void reopen();
    // For appending, created with the server's umask; -1 when it cannot be opened.
    static int open(const QString &path);

    static void note(const QString &line);

private:
    static void appendTime(QByteArray &out);

    int fd;
    const QString path;
    QByteArray buffer;
};
