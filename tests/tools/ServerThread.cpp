/*
 * Runs a ConnectionLoop for an UpdateServer on a std::thread of its own. It listens on a socket
 * opened from the setup and writes its access log to a temporary file. The constructor finishes
 * all setup before it starts the thread, and the destructor stops the loop and joins the thread.
 */
#include "ServerThread.h"

#include "ListeningSockets.h"

#include <QFile>

#include <unistd.h>

ServerThread::ServerThread(const UpdateServer &server, const ConnectionLoop::Limits &limits)
    : ServerThread(server,
                   Setup{limits, TrustedBalancers(), nullptr, QStringLiteral("127.0.0.1:0")})
{
}

// log is built by openLog(logFile), which only works because logFile is declared before log and so
// is already constructed.
ServerThread::ServerThread(const UpdateServer &server, const Setup &setup)
    : log(openLog(logFile)), loop(server, setup.limits, log)
{
    loop.trustBalancers(setup.balancers);
    loop.count(setup.metrics);
    QString error;
    const int fd = ListeningSockets::open(setup.listen, 128, error);
    // A listener that cannot be opened or added aborts the whole test run, not just one test.
    if (fd < 0 || !loop.addListener(fd, error))
        qFatal("cannot listen: %s", qPrintable(error));
    const QByteArray address = ListeningSockets::localAddress(fd);
    // The port is the text after the last colon of the bound address; with port 0 in the setup,
    // the system picks a free one.
    listeningPort = quint16(address.mid(address.lastIndexOf(':') + 1).toUInt());
    thread = std::thread([this] {
        QString failure;
        if (!loop.run(failure))
            qWarning("connection loop: %s", qPrintable(failure));
        done = true;
    });
}

ServerThread::~ServerThread()
{
    // Called twice, following stop()'s rule: the second call ends every connection, so run()
    // returns and join() does not wait for queries still in flight.
    loop.stop();
    loop.stop();
    thread.join();
}

int ServerThread::openLog(QTemporaryFile &file)
{
    if (!file.open())
        qFatal("cannot create the access log");
    // ServerLog gets a duplicate descriptor of the temporary file, while logFile keeps its own
    // open; accessLog() rereads the file by name.
    return dup(int(file.handle()));
}

QByteArray ServerThread::accessLog() const
{
    QFile file(logFile.fileName());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
