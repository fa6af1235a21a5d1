/*
 * Sends one datagram to systemd's notification socket. It reads $NOTIFY_SOCKET, builds a
 * sockaddr_un from it, sends state through a fresh AF_UNIX datagram socket and closes that socket
 * again.
 */
#include "SystemdNotifier.h"

#include <QList>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

bool SystemdNotifier::notify(const QByteArray &state, QString &error)
{
    const char *variable = std::getenv("NOTIFY_SOCKET");
    // An unset or empty variable means there is no systemd to tell, which counts as success.
    if (!variable || !*variable)
        return true;
    const QByteArray path(variable);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // "@name" is a socket in the abstract namespace, its name beginning with a NUL byte.
    if ((path.front() != '/' && path.front() != '@') ||
        size_t(path.size()) > sizeof address.sun_path) {
        error = QStringLiteral("NOTIFY_SOCKET is not a socket path: %1")
                    .arg(QString::fromLocal8Bit(path));
        return false;
    }
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    if (path.front() == '@')
        address.sun_path[0] = '\0';
    // The length covers the path bytes only, with no terminating NUL; an abstract name needs this,
    // since every byte within the length belongs to the name.
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(path.size()));
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Sent only when the whole message went out in one datagram.
    const bool sent =
        fd >= 0 && sendto(fd, state.constData(), size_t(state.size()), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr *>(&address), length) == state.size();
    if (!sent)
        error = QStringLiteral("cannot tell systemd %1: %2")
                    .arg(QString::fromLatin1(state.split('\n').first()),
                         QString::fromLocal8Bit(std::strerror(errno)));
    if (fd >= 0)
        close(fd);
    return sent;
}
