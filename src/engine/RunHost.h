#pragma once

#include <QString>
#include <QStringList>

// What the engine needs from the application around it: boxes that tell the user something or
// ask Abort or Retry, and the end or the restart of the process. The windows implement it with
// message boxes; tests answer it directly.
class RunHost
{
public:
    virtual ~RunHost() = default;

    virtual void showCritical(const QString &title, const QString &text) = 0;
    virtual void showInformation(const QString &title, const QString &text) = 0;
    // True for Retry; Abort, or closing the box, is false.
    virtual bool askRetry(const QString &title, const QString &text) = 0;
    // The run ends when control is back in the event loop.
    virtual void quit() = 0;
    virtual void restart(const QString &program, const QStringList &arguments) = 0;
};
