#pragma once

#include <QString>

class QCommandLineParser;

// What the command lines of the tools share: the name and version every tool reports with
// --version, numbers read within bounds, and errors in one form, "<tool>: <message>".
class ToolCommandLine
{
    template <typename Number> struct Bound
    {
        using Type = Number;
    };

public:
    // Names the tool, whatever its executable is called, and gives it the project's version.
    static void setUp(const char *toolName);
    // "<tool> <version>", as --version prints it.
    static void printVersion();

    // The value of --name as a number from low to high; otherwise false, with error saying so.
    // Number is qint64 or double, as value is: the bounds follow it.
    template <typename Number>
    static bool readNumber(const QCommandLineParser &parser, const char *name,
                           typename Bound<Number>::Type low, typename Bound<Number>::Type high,
                           Number &value, QString &error);

    // Prints "<tool>: message" on standard error and returns code, the exit status.
    static int fail(const QString &message, int code = 1);
};
