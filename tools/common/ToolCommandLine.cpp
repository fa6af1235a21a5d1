/*
 * Gives the tools one shared name, version, number parsing and error form. readNumber takes the
 * option's text from the parser and picks the parse overload that matches its value type. It
 * checks the bounds and, on failure, builds the message that fail then prints with the tool's name
 * before returning an exit status.
 */
#include "ToolCommandLine.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

namespace {

// Accepts only a whole integer; an empty or partly numeric text fails, and value is then 0.
bool parse(const QString &text, qint64 &value)
{
    bool ok = false;
    value = text.toLongLong(&ok);
    return ok;
}

bool parse(const QString &text, double &value)
{
    bool ok = false;
    value = text.toDouble(&ok);
    return ok;
}

} // namespace

// The name set here is the one printVersion and fail print, so setUp must run before either of
// them.
void ToolCommandLine::setUp(const char *toolName)
{
    QCoreApplication::setApplicationName(QLatin1String(toolName));
    QCoreApplication::setApplicationVersion(QStringLiteral(VESK_VERSION));
}

void ToolCommandLine::printVersion()
{
    std::printf("%s %s\n", qPrintable(QCoreApplication::applicationName()),
                qPrintable(QCoreApplication::applicationVersion()));
}

template <typename Number>
bool ToolCommandLine::readNumber(const QCommandLineParser &parser, const char *name,
                                 typename Bound<Number>::Type low,
                                 typename Bound<Number>::Type high, Number &value, QString &error)
{
    // An option that was not given yields its default text, so a default outside the bounds also
    // fails here.
    const QString text = parser.value(QLatin1String(name));
    if (parse(text, value) && value >= low && value <= high)
        return true;
    // For example, --clients abc with bounds 1 and 10000 gives "--clients wants a number from 1 to
    // 10000, not abc".
    error = QStringLiteral("--%1 wants a number from %2 to %3, not %4")
                .arg(QLatin1String(name))
                .arg(low)
                .arg(high)
                .arg(text);
    return false;
}

// The template is defined only in this file, so other files can use readNumber only with these two
// value types.
template bool ToolCommandLine::readNumber<qint64>(const QCommandLineParser &, const char *, qint64,
                                                  qint64, qint64 &, QString &);
template bool ToolCommandLine::readNumber<double>(const QCommandLineParser &, const char *, double,
                                                  double, double &, QString &);

int ToolCommandLine::fail(const QString &message, int code)
{
    std::fprintf(stderr, "%s: %s\n", qPrintable(QCoreApplication::applicationName()),
                 qPrintable(message));
    return code;
}
