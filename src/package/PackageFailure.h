#pragma once

#include <QString>
#include <QStringList>

// Why a package could not be installed: a text of the translation catalogue and the arguments
// that fill its %1, %2, %3. A null text means no failure.
struct PackageFailure
{
    const char *text = nullptr;
    QStringList arguments;
    // The system's own reason, when there is one; the run shows it below the package's name.
    QString systemError = {};

    explicit operator bool() const { return text != nullptr; }

    // "Cannot create file %1 (%2)" for path, with the system's reason for errno.
    static PackageFailure cannotCreate(const QString &path, int error);

    // The translated text with its arguments, filled in one pass so that a "%2" inside an
    // argument stays as it is.
    QString message() const;
};
