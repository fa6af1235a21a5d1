#pragma once

#include <QByteArray>
#include <QString>

// Tells systemd how a Type=notify service stands ("READY=1", "STATUS=..."): one datagram to the
// socket that $NOTIFY_SOCKET names, as sd_notify(3) sends it. Without the variable (not started
// by systemd) nothing is sent.
class SystemdNotifier
{
public:
    // False, with the reason in error, when the variable is set and the message could not be
    // sent.
    static bool notify(const QByteArray &state, QString &error);
};
