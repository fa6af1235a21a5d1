#pragma once

#include "engine/Options.h"

#include <QString>
#include <QStringList>

// What the run knows about its own process: where it lives (the client, "fix.sh" and
// "qt_libs" lie beside it), how to start it again, which arguments it got and what they say.
struct ProcessContext
{
    QString applicationDir;
    QString applicationFile;
    QStringList arguments;
    Options options;

    ProcessContext() = default;
    ProcessContext(const QString &applicationDir, const QString &applicationFile,
                   const QStringList &arguments)
        : applicationDir(applicationDir), applicationFile(applicationFile), arguments(arguments),
          options(Options::parse(arguments))
    {
    }

    static ProcessContext current();
};
