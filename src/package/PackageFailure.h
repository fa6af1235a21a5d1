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

    // text, whose %1 is path and %2 the system's reason, with that reason kept apart too.
    static PackageFailure withReason(const char *text, const QString &path, const QString &reason);
    static PackageFailure withReason(const char *text, const QString &path, int error);
    // "Cannot create file %1 (%2)" for path, with the system's reason.
    static PackageFailure cannotCreate(const QString &path, const QString &reason);
    static PackageFailure cannotCreate(const QString &path, int error);

    // The translated text with its arguments, filled in one pass so that a "%2" inside an
    // argument stays as it is.
    QString message() const;
};
