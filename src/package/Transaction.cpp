#include "Transaction.h"

#include "PackageFiles.h"
#include "StagingArea.h"

#include <QFile>

Transaction::Transaction(const InstallPlan &plan, const QString &journalDir)
    : plan(plan), journalDir(journalDir)
{
}

QString Transaction::journalPath(const QString &journalDir)
{
    return journalDir + QLatin1String("/journal");
}

QString Transaction::donePath(const QString &journalDir)
{
    return journalDir + QLatin1String("/journal.done");
}

void Transaction::changed() const
{
    if (afterChange)
        afterChange();
}

PackageFailure Transaction::begin()
{
    QFile journal(journalPath(journalDir));
    const QByteArray text = plan.text();
    if (!journal.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered) ||
        !PackageFiles::writeAll(journal, text.constData(), text.size())) {
        const PackageFailure failure =
            PackageFailure::cannotCreate(journal.fileName(), journal.errorString());
        journal.remove();
        return failure;
    }
    journal.close();
    StagingArea::syncAll(plan.stagingDirectories() + QStringList{journalDir});
    changed();
    return {};
}

PackageFailure Transaction::apply(int package,
                                  const std::function<void(int done, int total)> &progress)
{
    const QList<PlanStep> &steps = plan.steps();
    int total = 0;
    for (const PlanStep &step : steps)
        total += step.package == package ? 1 : 0;
    int done = 0;
    for (; taken < steps.size() && steps.at(taken).package == package; ++taken) {
        if (PackageFailure failure = steps.at(taken).apply())
            return failure;
        changed();
        if (progress)
            progress(++done, total);
    }
    return {};
}

QList<int> Transaction::rollBack(int packages, const std::function<void(int package)> &packageDone)
{
    const QList<PlanStep> &steps = plan.steps();
    QList<int> incomplete;
    // Every step is undone, taken or not: undoing a step that was not taken, or only in part,
    // changes nothing that it did not change.
    int step = int(steps.size()) - 1;
    for (int package = packages - 1; package >= 0; --package) {
        for (; step >= 0 && steps.at(step).package == package; --step) {
            if (!steps.at(step).undo() && !incomplete.contains(package))
                incomplete.prepend(package);
            changed();
        }
        if (packageDone)
            packageDone(package);
    }
    return incomplete;
}

// The changes are durable before the journal says "done", and "done" is durable before the
// backups go: a power cut in between leaves either the run to roll back or the run done.
void Transaction::finish()
{
    StagingArea::syncAll(plan.stagingDirectories());
    QFile::rename(journalPath(journalDir), donePath(journalDir));
    StagingArea::syncAll({journalDir});
    changed();
    StagingArea::remove(plan.stagingDirectories(), journalDir);
}

// What was put back is durable before the journal goes.
void Transaction::discard()
{
    StagingArea::syncAll(plan.stagingDirectories() + QStringList{journalDir});
    StagingArea::remove(plan.stagingDirectories(), journalDir);
}
