#include "engine/FixScript.h"

#include <QProcess>

#include <csignal>
#include <unistd.h>

namespace {

constexpr int GraceMs = 2000;

void signalGroup(qint64 group, int signal)
{
    if (group > 0)
        ::kill(-pid_t(group), signal);
}

} // namespace

// No shell: a blank or a shell character in the installation path must not change the command.
bool FixScript::run() const
{
    QProcess script;
    script.setStandardInputFile(QProcess::nullDevice());
    script.setStandardOutputFile(QProcess::nullDevice());
    script.setStandardErrorFile(QProcess::nullDevice());
    // A group of its own, so that what the script starts can be stopped with it.
    script.setChildProcessModifier([] { ::setpgid(0, 0); });
    script.start(QStringLiteral("sh"), {applicationDir + QLatin1String("/fix.sh"), applicationDir});
    if (!script.waitForStarted())
        return true;
    const qint64 group = script.processId();
    if (script.waitForFinished(limitMs))
        return true;
    signalGroup(group, SIGTERM);
    script.waitForFinished(GraceMs);
    signalGroup(group, SIGKILL);
    script.waitForFinished(GraceMs);
    return false;
}
