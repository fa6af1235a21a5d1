#pragma once

#include "package/InstallPlan.h"
#include "package/PackageFailure.h"

#include <QList>
#include <QString>

#include <functional>

// Carries out an installation plan so that a crash at any moment leaves a journal from which
// the next start puts the installation back as it was. The journal states the whole plan and is
// durable before the first change; the changes are durable before the journal says "done".
class Transaction
{
public:
    // Called after every change to the file system; tests end the process there.
    using Hook = std::function<void()>;

    Transaction(const InstallPlan &plan, const QString &journalDir);

    void setHook(const Hook &hook) { afterChange = hook; }

    static QString journalPath(const QString &journalDir);
    static QString donePath(const QString &journalDir);

    // Writes the journal and makes it and everything staged durable. Nothing is changed yet.
    PackageFailure begin();
    // Takes the steps of one package in order; progress is told the steps done of its total.
    PackageFailure apply(int package, const std::function<void(int done, int total)> &progress);
    // Undoes every step taken, newest first; packageDone is told each package from the last to
    // the first. Returns the packages not put back completely.
    QList<int> rollBack(int packages, const std::function<void(int package)> &packageDone);
    // Makes the changes durable, marks the run done and removes what it staged.
    void finish();
    // After a complete rollback: removes what the run staged, and its journal.
    void discard();

private:
    void changed() const;

    InstallPlan plan;
    QString journalDir;
    int taken = 0;
    Hook afterChange;
};
