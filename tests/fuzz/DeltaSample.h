#pragma once

#include <QByteArray>

// The files of the installation that the delta target patches (fuzz_delta.cpp), version 1.0,
// and what version 2.0 makes of them: shared by the target and the seeds written for it.
class DeltaSample
{
public:
    static QByteArray library();
    static QByteArray nextLibrary();
    static QByteArray tool();
    static QByteArray nextTool();
    static QByteArray kept();
};
