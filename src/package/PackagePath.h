#pragma once

#include <QString>

// The one rule for the relative paths inside a package: archive entry names as the installer
// extracts them and the paths vesk-mkpackage writes. Whatever the tool accepts, the installer
// accepts, and nothing it accepts can leave the directory it is placed below.
class PackagePath
{
public:
    // The installer reads entry names into a buffer of 256 bytes, terminator included.
    static constexpr int MaxBytes = 255;

    // Why the "/"-separated relative path cannot name a file of a package, or an empty text.
    // A directory entry of an archive may end with "/".
    static QString problem(const QString &path);

    // Why the text cannot name a component (it becomes a directory name of the run and a file
    // name of the catalogue), or an empty text.
    static QString componentProblem(const QString &name);

    // True when a "/"-separated name has a ".." component.
    static bool hasParentSegment(const QString &path);
};
