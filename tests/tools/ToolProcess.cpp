/*
 * Runs a program to its end with a controlled key password variable and the given standard input,
 * then collects the exit code and both outputs.
 */
#include "ToolProcess.h"

#include <QProcess>

#include <unistd.h>

namespace {

const char Variable[] = "VESK_KEY_PASSWORD";

} // namespace

ToolProcess::Result ToolProcess::run(const QString &program, const QStringList &arguments,
                                     const QByteArray *password, const QByteArray &input)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Removed first, so a password set in the test runner's environment never reaches the tool;
    // the variable is set only when password is given.
    environment.remove(QLatin1String(Variable));
    if (password)
        environment.insert(QLatin1String(Variable), QString::fromUtf8(*password));
    process.setProcessEnvironment(environment);
    // setsid in the child puts the tool in a new session with no controlling terminal.
    process.setChildProcessModifier([] { ::setsid(); });
    process.start(program, arguments);
    process.write(input);
    // Closing the write channel gives the tool end of input once input has been written.
    process.closeWriteChannel();
    Result result;
    // On a timeout or a crash, the result keeps exitCode -1 and empty outputs.
    if (!process.waitForFinished(Patience) || process.exitStatus() != QProcess::NormalExit)
        return result;
    result.exitCode = process.exitCode();
    result.output = process.readAllStandardOutput();
    result.errors = process.readAllStandardError();
    return result;
}
