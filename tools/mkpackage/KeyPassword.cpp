/*
 * Gets the password of a secret key from the environment variable when it is set, otherwise by
 * prompting on the controlling terminal with echo off. fromTerminal opens /dev/tty into the
 * file-scope descriptor and saves its settings. askWithoutEcho prompts and reads one line under
 * those settings with echo cleared, then puts them back. While prompting, SIGINT and SIGTERM first
 * restore the saved settings. A new key is asked for twice and both entries must match.
 */
#include "KeyPassword.h"

#include <QtGlobal>

#include <csignal>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The /dev/tty descriptor while fromTerminal is prompting, -1 otherwise, so restoreEcho does
// nothing outside a prompt.
int terminal = -1;
// The terminal settings from before the prompt; askWithoutEcho derives its silent settings from
// them.
termios restored;

void restoreEcho()
{
    if (terminal >= 0)
        tcsetattr(terminal, TCSAFLUSH, &restored);
}

// Ctrl-C while the echo is off must not leave the user's terminal blind.
void interrupted(int signal)
{
    restoreEcho();
    // Going back to the default action before re-raising makes the process end as the signal would
    // have ended it, instead of entering this handler again.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void say(const char *text)
{
    const ssize_t written = ::write(terminal, text, qstrlen(text));
    Q_UNUSED(written);
}

// One line typed without echo; false at the end of input before a line break.
bool readLine(QByteArray &line)
{
    line.clear();
    char c;
    // Reads byte by byte; a read that returns 0 at end of input or fails ends the loop with false.
    while (::read(terminal, &c, 1) == 1) {
        if (c == '\n')
            return true;
        line.append(c);
    }
    return false;
}

bool askWithoutEcho(const char *prompt, QByteArray &line)
{
    termios silent = restored;
    silent.c_lflag &= tcflag_t(~ECHO);
    // ECHONL still echoes the typed line break, so later output starts on a new line.
    silent.c_lflag |= ECHONL;
    if (tcsetattr(terminal, TCSAFLUSH, &silent) != 0)
        return false;
    say(prompt);
    const bool read = readLine(line);
    restoreEcho();
    return read;
}

} // namespace

bool KeyPassword::forNewKey(QByteArray &password, QString &error)
{
    return obtain(2, password, error);
}

bool KeyPassword::forExistingKey(QByteArray &password, QString &error)
{
    return obtain(1, password, error);
}

bool KeyPassword::obtain(int times, QByteArray &password, QString &error)
{
    if (qEnvironmentVariableIsSet(Variable)) {
        password = qgetenv(Variable);
        return true;
    }
    return fromTerminal(times, password, error);
}

bool KeyPassword::fromTerminal(int times, QByteArray &password, QString &error)
{
    // /dev/tty reaches the controlling terminal even when standard input is redirected; O_NOCTTY
    // keeps the open from making it the controlling terminal.
    terminal = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (terminal < 0 || tcgetattr(terminal, &restored) != 0) {
        if (terminal >= 0)
            ::close(terminal);
        terminal = -1;
        error = QStringLiteral("no terminal to ask for the key's password: set %1")
                    .arg(QLatin1String(Variable));
        return false;
    }
    // The handlers are installed only for the prompts and the previous ones put back right after.
    const auto previousInt = std::signal(SIGINT, interrupted);
    const auto previousTerm = std::signal(SIGTERM, interrupted);
    QByteArray first;
    QByteArray again;
    bool ok = askWithoutEcho("Password: ", first);
    if (ok && times == 2)
        ok = askWithoutEcho("Password (again): ", again);
    std::signal(SIGINT, previousInt);
    std::signal(SIGTERM, previousTerm);
    ::close(terminal);
    terminal = -1;
    if (!ok) {
        error = QStringLiteral("no password was typed");
        return false;
    }
    // A typed password must not be empty; a key without one is only reachable through the variable
    // set empty.
    if (first.isEmpty()) {
        error = QStringLiteral("the password is empty; for a key without one, set %1 empty")
                    .arg(QLatin1String(Variable));
        return false;
    }
    if (times == 2 && first != again) {
        error = QStringLiteral("the two passwords differ");
        return false;
    }
    password = first;
    return true;
}
