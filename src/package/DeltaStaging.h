#pragma once

#include "PackageFailure.h"

#include <QByteArray>
#include <QString>

// The files of a delta package made ready in its staging directory: a patched file from the
// installed file its patch was made against, a kept file checked where it is. Installed files
// are only read, never through a symbolic link, a patched one only up to the size a patch may
// handle; a file that is missing, another, or a patch that fails or gives another file than the
// package
// names, is a failure that drops the delta (PackageFailure::dropsDelta). A kept file is read
// in pieces, whatever its size. Nothing is written but the patched or copied file, in the
// staging directory.
class DeltaStaging
{
public:
    // The hash a manifest names, from its 128 hexadecimal digits; empty when it is not one.
    static QByteArray hashFromText(const QString &text);

    // The installed file at target must have the hash. With an output, a copy of it is written
    // there, a new file, for a target that stays as it is but for its mode.
    static PackageFailure keep(const QString &target, const QString &hash,
                               const QString &output = QString());

    // Applies the patch in patchFile to the installed file at target, which must have baseHash,
    // and writes the result, which must have hash, to output, a new file.
    static PackageFailure patch(const QString &target, const QString &patchFile,
                                const QString &baseHash, const QString &hash,
                                const QString &output);
};
