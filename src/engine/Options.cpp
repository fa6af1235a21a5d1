/*
 * Turns the command line into Options; a -root with no argument after it leaves root empty.
 */
#include "engine/Options.h"

#include <QDir>
#include <QFileInfo>

Options Options::parse(const QStringList &arguments)
{
    Options options;
    // Searching from index 1 skips the program name.
    options.quiet = arguments.indexOf(QStringLiteral("-q"), 1) >= 0;
    const int option = arguments.indexOf(QStringLiteral("-root"));
    if (option >= 0 && option + 1 < arguments.size())
        options.root = QDir::cleanPath(QFileInfo(arguments.at(option + 1)).absoluteFilePath());
    return options;
}
