#pragma once

#include <QString>

// The client's fix-up script "fix.sh", run after a complete installation with the application
// directory as its one argument. It gets no input and its output stays out of the updater's
// own; one that does not end in time is stopped, with everything it started.
class FixScript
{
public:
    static constexpr int DefaultLimitMs = 5 * 60 * 1000;

    explicit FixScript(const QString &applicationDir, int limitMs = DefaultLimitMs)
        : applicationDir(applicationDir), limitMs(limitMs)
    {
    }

    // False when the script had to be stopped.
    bool run() const;

private:
    QString applicationDir;
    int limitMs;
};
