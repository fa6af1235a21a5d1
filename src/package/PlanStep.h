#pragma once

#include "package/PackageFailure.h"

#include <QString>

// One change to an installation, made so that it can be undone from what the file system shows
// afterwards alone: undo() after apply(), after a part of it, or a second time, puts back what
// stood before. Backups are second names of the old files, on the same file system.
struct PlanStep
{
    enum class Kind { MakeDirectory, Create, Replace, Remove };

    Kind kind = Kind::Create;
    int package = 0;
    QString target;
    QString staged; // Create, Replace: the new file
    QString backup; // Replace, Remove: where the old file is kept
    // Create, Replace: the staged file's identity, by which undo() knows the file it put there.
    quint64 device = 0;
    quint64 inode = 0;

    PackageFailure apply() const;
    bool undo() const;

private:
    bool isStagedFile(const QString &path) const;
};
