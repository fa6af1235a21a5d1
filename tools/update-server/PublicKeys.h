#pragma once

#include "TrustedKeys.h"

#include <QString>

// The public keys a publisher checks signatures with: one minisign public-key file, or a
// directory of them ("*.pub", as update-keys/ beside the updater holds them).
class PublicKeys
{
public:
    // False, with the reason in error, when the path holds no key.
    static bool load(const QString &path, TrustedKeys &keys, QString &error);
};
