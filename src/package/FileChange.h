#pragma once

#include <QString>

// What one package does to one file of its installation root.
struct FileChange
{
    QString target; // absolute, below the root
    QString staged; // the new file, staged on the target's file system; empty: the target goes
    // The staging directory on the target's file system, where its backup is kept.
    QString staging = {};
};
