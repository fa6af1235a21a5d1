#pragma once

#include <QString>
#include <QTemporaryDir>

#include <memory>

// The working directory of a fuzz target that writes files: on /dev/shm where there is one,
// named after the target and the process. libFuzzer ends an interrupted or crashed run with
// _Exit, which leaves its directory behind, so each new one first removes those of the same
// target whose processes are gone.
class FuzzDirectory
{
public:
    static std::unique_ptr<QTemporaryDir> make(const QString &target);
};
