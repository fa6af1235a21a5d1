/*
 * Every call a RunHost makes is recorded, either in boxes together with the quit count at that
 * moment or in restartCommands. askRetry takes its answers from the front of the queue.
 */
#include "ScriptedHost.h"

QStringList ScriptedHost::texts() const
{
    QStringList result;
    for (const Shown &box : boxes)
        result.append(box.text);
    return result;
}

void ScriptedHost::showCritical(const QString &title, const QString &text)
{
    boxes.append({QStringLiteral("critical"), title, text, quitCount});
}

void ScriptedHost::showInformation(const QString &title, const QString &text)
{
    boxes.append({QStringLiteral("information"), title, text, quitCount});
}

bool ScriptedHost::askRetry(const QString &title, const QString &text)
{
    boxes.append({QStringLiteral("question"), title, text, quitCount});
    // The question is recorded before the action runs, so the action can already see it in
    // shown().
    if (onQuestion)
        onQuestion();
    return !answers.isEmpty() && answers.takeFirst();
}

void ScriptedHost::restart(const QString &program, const QStringList &arguments)
{
    restartCommands.append(QStringList{program} + arguments);
}
