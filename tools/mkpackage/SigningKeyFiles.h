#pragma once

#include <QString>

class SecretKey;

// The key files of a publisher: <base>.key (secret) and <base>.pub (public, for the updater's
// update-keys directory), in minisign's formats, so that either tool can use them.
class SigningKeyFiles
{
public:
    // Writes a new key pair, protected by the password KeyPassword gives. Refuses to replace
    // existing files.
    static bool generate(const QString &base, QString &error);
    // Reads a secret key, asking for its password only when it has one.
    static bool load(const QString &path, SecretKey &key, QString &error);
};
