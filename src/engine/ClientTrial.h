#pragma once

#include <QList>
#include <QString>

// The proof that an installation left a client that works, before the run is committed: the
// client, started as for the update check, must end normally with status 0, print a query
// document that can be read, and report every component the run installed at the version it
// installed or a newer one. It cannot prove more: the client's windows are not opened.
class ClientTrial
{
public:
    struct Installed
    {
        QString project;
        QString name;
        QString type;
        QString version;
    };

    // Empty when the client passed; otherwise what it did, for the user.
    static QString run(const QString &applicationDir, const QList<Installed> &installed,
                       int limitMs);
};
