#pragma once

#include <QString>
#include <QStringList>

// Why a package could not be installed: a text of the translation catalogue and the arguments
// that fill its %1, %2, %3. A null text means no failure.
struct PackageFailure
{
    enum class Kind {
        Failure,
        // A delta package that does not fit the installed files, or whose signature does not
        // hold: the whole package of the same version may install where it did not.
        DeltaUnusable,
    };

    const char *text = nullptr;
    QStringList arguments;
    // The system's own reason, when there is one; the run shows it below the package's name.
    QString systemError = {};
    Kind kind = Kind::Failure;

    explicit operator bool() const { return text != nullptr; }
    bool dropsDelta() const { return kind == Kind::DeltaUnusable; }

    // A failure that drops the delta package it came from.
    static PackageFailure deltaUnusable(const char *text, const QStringList &arguments);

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
