/*
 * Builds the context of the running process from its directory, file path and arguments.
 */
#include "engine/ProcessContext.h"

#include <QCoreApplication>

ProcessContext ProcessContext::current()
{
    return {QCoreApplication::applicationDirPath(), QCoreApplication::applicationFilePath(),
            QCoreApplication::arguments()};
}
