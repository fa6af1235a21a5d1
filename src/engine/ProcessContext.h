#pragma once

#include <QString>
#include <QStringList>

// What the run knows about its own process: where it lives (the client, "fix.sh" and
// "qt_libs" lie beside it), how to start it again and which arguments it got.
struct ProcessContext
{
    QString applicationDir;
    QString applicationFile;
    QStringList arguments;

    static ProcessContext current();
};
