#pragma once

#include "RunHost.h"

#include <QList>
#include <QStringList>

#include <functional>

// Stands in for the windows in tests of the engine: records what it was asked to show, answers
// Abort or Retry as it was told (Abort when the queue is empty), and records the end or restart
// of the process instead of doing either.
class ScriptedHost : public RunHost
{
public:
    struct Shown
    {
        QString kind; // "critical", "information" or "question"
        QString title;
        QString text;
        // How often the process had been told to end when the box was shown: a box shown after
        // that would close at once in a real window.
        int quitsBefore = 0;
    };

    void answerRetry(bool retry) { answers.append(retry); }
    // Runs while the question is open, as the user could act before answering.
    void whileAsking(const std::function<void()> &action) { onQuestion = action; }

    const QList<Shown> &shown() const { return boxes; }
    QStringList texts() const;
    int quits() const { return quitCount; }
    const QList<QStringList> &restarts() const { return restartCommands; }

    void showCritical(const QString &title, const QString &text) override;
    void showInformation(const QString &title, const QString &text) override;
    bool askRetry(const QString &title, const QString &text) override;
    void quit() override { ++quitCount; }
    void restart(const QString &program, const QStringList &arguments) override;

private:
    QList<bool> answers;
    std::function<void()> onQuestion;
    QList<Shown> boxes;
    int quitCount = 0;
    QList<QStringList> restartCommands;
};
