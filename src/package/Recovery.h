#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// What the start of the updater does about a run that did not end: a journal that was not
// marked done is rolled back, step by step from the last, and the staging removed. Every part
// of it may be interrupted and run again.
class Recovery
{
public:
    enum class Outcome {
        Nothing,    // no journal: at most a staging directory was left, and is removed
        Completed,  // the run had finished; only its staging was left
        RolledBack, // an interrupted run was undone
        Failed,     // an interrupted run could not be undone completely; everything is kept
        Refused,    // a staging directory is not the updater's own to touch; nothing was done
        Busy,       // another updater is at work; nothing was done
    };

    // journalDir holds the journal; staging lists further staging directories of the updater
    // that may have been left behind without one.
    Recovery(const QString &journalDir, const QStringList &staging);

    void setHook(const std::function<void()> &hook) { afterChange = hook; }

    Outcome run();

    // A recovery that put anything back leaves a note of it, durable before the journal goes,
    // so that the next start tells the user even when this one was cut short after that; the
    // note goes once the user has been told.
    static QString restoredNote(const QString &journalDir);
    static void acknowledge(const QString &journalDir);

    // After a failed recovery: where the backups are kept; after a refused one: the directory
    // that was refused.
    const QStringList &keptIn() const { return kept; }

private:
    bool refuses(const QStringList &dirs);
    void noteRestored();

    QString journalDir;
    QStringList staging;
    QStringList kept;
    std::function<void()> afterChange;
};
