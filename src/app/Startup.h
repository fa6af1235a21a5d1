#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class RunHost;
class VeskUpdaterEngine;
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

    // The whole sequence after the application object exists; returns the exit code.
    // configure lets tests place the engine in another installation.
    static int run(const QString &appDir, const QStringList &arguments,
                   const std::function<void(VeskUpdaterEngine &)> &configure = {});

    // Runs body; a std::exception escaping it is shown and gives exit code 1, as does any other.
    static int guarded(const std::function<int()> &body);

private:
    static int checkAndShow(const ProcessContext &context, RunHost &host,
                            const std::function<void(VeskUpdaterEngine &)> &configure);
};
