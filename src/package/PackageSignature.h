#pragma once

#include "PackageFailure.h"

#include <QByteArray>
#include <QString>

class TrustedKeys;

// A package's detached signature in minisign's format (the package link with ".minisig"
// appended), checked against the BLAKE2b-512 hash of the package, so that the archive can be
// hashed as it arrives and nothing of it is opened before it is known to be genuine.
class PackageSignature
{
public:
    // Larger signature files are refused unread.
    static constexpr qint64 MaxFileSize = 4096;

    // What the signature binds the package to, as its trusted comment:
    // "vesk-package project=<project> name=<name> type=<type> version=<version>", and for a
    // delta package, which installs only over version <base>, " base=<base>" after it. A space,
    // "=", "%" or control character in a value is written as %XX, so that no two components
    // share a comment.
    static QString trustedComment(const QString &project, const QString &name, const QString &type,
                                  const QString &version, const QString &base = QString());

    // An empty failure when signatureFile proves that one of the trusted keys signed exactly
    // this hash with exactly this trusted comment; otherwise why not. An empty signatureFile
    // means that the package carries no signature.
    static PackageFailure verify(const QByteArray &fileHash, const QByteArray &signatureFile,
                                 const TrustedKeys &keys, const QString &expectedComment);
};
