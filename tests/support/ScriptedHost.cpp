#include "ScriptedHost.h"

QStringList ScriptedHost::texts() const
{
    QStringList result;
    for (const Shown &box : boxes)
        result.append(box.text);
    return result;
}

void ScriptedHost::record(const char *kind, const QString &title, const QString &text)
{
    boxes.append({QLatin1String(kind), title, text, quitCount});
    if (onShow)
        onShow();
}

void ScriptedHost::showCritical(const QString &title, const QString &text)
{
    record("critical", title, text);
}

void ScriptedHost::showInformation(const QString &title, const QString &text)
{
    record("information", title, text);
}

bool ScriptedHost::askRetry(const QString &title, const QString &text)
{
    record("question", title, text);
    if (onQuestion)
        onQuestion();
    return !answers.isEmpty() && answers.takeFirst();
}

void ScriptedHost::restart(const QString &program, const QStringList &arguments)
{
    restartCommands.append(QStringList{program} + arguments);
}
