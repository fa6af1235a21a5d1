#pragma once

#include <QByteArray>
#include <QString>

// One run of the client "vesk" in its update query mode, from the application directory, as
// the update check and the trial of an installed update both start it: within a time limit and
// with a bound on what it may print. A client that overruns either is ended.
class ClientRun
{
public:
    enum class Ending {
        Exited,     // it ended by itself; exitCode says how
        Killed,     // a signal ended it
        NotStarted, // it could not be started (missing, not executable, ...)
        TimedOut,   // it did not end within the limit and was ended
        TooMuch,    // it printed more than the bound and was ended
    };

    struct Result
    {
        Ending ending = Ending::NotStarted;
        int exitCode = 0; // Exited: the status; Killed: the signal
        QByteArray output;
        QString error; // NotStarted: the system's reason
    };

    static Result run(const QString &applicationDir, int limitMs);
};
