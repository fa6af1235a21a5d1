#pragma once

#include <QByteArray>
#include <QString>

#include <sys/socket.h>

// The server's two logs. The access log has one line per connection in key=value form: the
// peer, what became of it, the components asked and offered, the answer's size and the time
// from accept to the last byte written. Lines are collected and written in batches by flush().
// Notes on everything else go to standard error, one write per line.
class ServerLog
{
public:
    struct Record
    {
        const char *status = "answered"; // answered, refused, timeout, dropped, closed, error
        int asked = -1;
        int offered = -1;
        qsizetype bytes = -1;
        qint64 micros = 0;
        QString reason;
    };

    // fd -1 keeps no access log.
    explicit ServerLog(int fd);
    ~ServerLog();
    ServerLog(const ServerLog &) = delete;
    ServerLog &operator=(const ServerLog &) = delete;

    void record(const sockaddr_storage &peer, const Record &record);
    void flush();

    static void note(const QString &line);

private:
    static void appendTime(QByteArray &out);

    int fd;
    QByteArray buffer;
};
