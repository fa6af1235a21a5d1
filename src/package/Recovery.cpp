#include "Recovery.h"

#include "InstallPlan.h"
#include "StagingArea.h"
#include "Transaction.h"

#include <QFile>
#include <QFileInfo>

namespace {

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

Recovery::Recovery(const QString &journalDir, const QStringList &staging)
    : journalDir(journalDir), staging(staging)
{
}

// Nothing is read, emptied or removed through a directory that is not the updater's own.
bool Recovery::refuses(const QStringList &dirs)
{
    const QString unusable = StagingArea::firstUnusable(dirs);
    if (unusable.isEmpty())
        return false;
    kept = QStringList{unusable};
    return true;
}

Recovery::Outcome Recovery::run()
{
    InstallPlan plan;
    const QString journal = Transaction::journalPath(journalDir);
    const QString done = Transaction::donePath(journalDir);
    QStringList leftOver = staging;
    leftOver.append(journalDir);
    if (refuses(leftOver))
        return Outcome::Refused;
    const QByteArray text = contentOf(journal);
    const bool readable = plan.read(text);
    if (readable && refuses(plan.stagingDirectories()))
        return Outcome::Refused;
    if (!readable && text.endsWith("\nend\n")) {
        // A whole journal that cannot be read: the backups may be all that is left, and they
        // lie wherever the run staged, not only beside the journal.
        kept.append(journalDir);
        for (const QString &dir : std::as_const(staging)) {
            if (QFileInfo::exists(dir))
                kept.append(dir);
        }
        return Outcome::Failed;
    }
    if (readable) {
        Transaction transaction(plan, journalDir);
        transaction.setHook(afterChange);
        if (!transaction.rollBack(plan.steps().isEmpty() ? 0 : plan.steps().last().package + 1, {})
                 .isEmpty()) {
            for (const QString &dir : plan.stagingDirectories())
                kept.append(dir + QLatin1String("/backup"));
            return Outcome::Failed;
        }
        // What was put back is durable before the note, and the note before the journal goes.
        StagingArea::syncAll(plan.stagingDirectories() + QStringList{journalDir});
        noteRestored();
        StagingArea::remove(plan.stagingDirectories() + leftOver, journalDir);
        // The process may still end here, before the user is told: the note tells it next time.
        if (afterChange)
            afterChange();
        return Outcome::RolledBack;
    }
    // A journal cut short was being written when the run ended: nothing had been changed.
    const bool completed = QFileInfo::exists(done);
    if (completed && plan.read(contentOf(done)))
        leftOver += plan.stagingDirectories();
    StagingArea::remove(leftOver, journalDir);
    if (QFileInfo::exists(restoredNote(journalDir)))
        return Outcome::RolledBack;
    return completed ? Outcome::Completed : Outcome::Nothing;
}

QString Recovery::restoredNote(const QString &journalDir)
{
    return journalDir + QLatin1String(".restored");
}

void Recovery::noteRestored()
{
    QFile note(restoredNote(journalDir));
    if (note.open(QIODevice::WriteOnly)) {
        note.close();
        StagingArea::syncAll({restoredNote(journalDir)});
    }
    if (afterChange)
        afterChange();
}

void Recovery::acknowledge(const QString &journalDir)
{
    QFile::remove(restoredNote(journalDir));
}
