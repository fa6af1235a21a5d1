#pragma once

#include <QString>
#include <QStringList>

// The command line as the updater reads it, once, at start: "-q" anywhere after the program
// name, and "-root" followed by the directory of the client application.
struct Options
{
    bool quiet = false;
    QString root; // absolute and clean; empty when not given

    static Options parse(const QStringList &arguments);
};
