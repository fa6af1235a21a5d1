#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class RunHost;
struct EngineSettings;
struct ProcessContext;

// The run of the updater from the safety check of the client's Qt libraries to the end of the
// event loop.
class Startup
{
public:
    // The client's private Qt libraries, in the order in which they are checked.
    static QStringList protectedLibraries();

    // The first protected library below appDir + "/qt_libs/" that is a symbolic link to
    // something that exists, or an empty text.
    static QString findLinkedLibrary(const QString &appDir);

    // "-q" anywhere after the program name.
    static bool isQuiet(const QStringList &arguments);

    // --help or --version among the arguments: the text is printed on standard output and the
    // exit code returned, before any window, display or run; -1 otherwise.
    static int answerInformationOption(int argc, char *argv[]);

    // The whole sequence after the application object exists, its boxes shown as message
    // boxes; returns the exit code.
    static int run(const QString &appDir, const QStringList &arguments);
    // The same with every box shown through host; configure lets tests change the engine's
    // settings, such as placing it in another installation, before the engine is made.
    static int run(const QString &appDir, const QStringList &arguments, RunHost &host,
                   const std::function<void(EngineSettings &)> &configure = {});

    // Runs body; a std::exception escaping it is shown through host and gives exit code 1, as
    // does any other.
    static int guarded(RunHost &host, const std::function<int()> &body);

private:
    static int checkAndShow(const ProcessContext &context, RunHost &host,
                            const std::function<void(EngineSettings &)> &configure);
};
