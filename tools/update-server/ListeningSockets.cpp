/*
 * Provides the server's listening sockets: either one bound here from a host:port, or those handed
 * over by systemd socket activation, checked and made non-blocking and close-on-exec. Both kinds
 * end up as plain descriptors. localAddress turns a socket's bound address back into text for
 * messages.
 */
#include "ListeningSockets.h"

#include "SocketAddress.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The first descriptor systemd passes.
constexpr int ListenFdsStart = 3;

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

// SO_REUSEADDR lets a restarted server bind while connections of the previous one still linger. On
// any failure the socket is closed and -1 is returned.
int ListeningSockets::open(const QString &hostPort, int backlog, QString &error)
{
    sockaddr_storage address;
    socklen_t length = 0;
    if (!SocketAddress::parse(hostPort, address, length)) {
        error = QStringLiteral("--listen wants host:port, not %1").arg(hostPort);
        return -1;
    }
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr *>(&address), length) != 0 ||
        listen(fd, backlog) != 0) {
        error = QStringLiteral("cannot listen on %1: %2").arg(hostPort, systemError());
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// Only when LISTEN_PID names this process; LISTEN_FDS=2 then means descriptors 3 and 4. A bad
// count returns an empty list with error set, so callers must check error too, since an empty list
// alone also means nothing was passed.
QList<int> ListeningSockets::fromSystemd(QString &error)
{
    QList<int> fds;
    const char *pid = std::getenv("LISTEN_PID");
    const char *count = std::getenv("LISTEN_FDS");
    if (!pid || !count || QByteArray(pid).toLong() != long(getpid()))
        return fds;
    bool ok = false;
    const int passed = QByteArray(count).toInt(&ok);
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (!ok || passed < 0) {
        error = QStringLiteral("LISTEN_FDS is not a number: %1").arg(QString::fromLatin1(count));
        return fds;
    }
    for (int fd = ListenFdsStart; fd < ListenFdsStart + passed; ++fd) {
        int listening = 0;
        socklen_t size = sizeof listening;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) {
            error = QStringLiteral("descriptor %1 from systemd is not a listening socket").arg(fd);
            return {};
        }
        // Systemd may pass the sockets blocking, and the event loop needs non-blocking ones.
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fds << fd;
    }
    return fds;
}

// Returns "?" when the address cannot be read.
QByteArray ListeningSockets::localAddress(int fd)
{
    sockaddr_storage address;
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return QByteArray("?");
    return SocketAddress::text(address);
}
