/*
 * Builds PackageFailure values for the installer's common cases and turns one into its translated
 * message through Translation::of.
 */
#include "PackageFailure.h"
#include "Translation.h"

#include <QCoreApplication>

#include <cstring>

PackageFailure PackageFailure::withReason(const char *text, const QString &path,
                                          const QString &reason)
{
    // Path and reason become %1 and %2; the reason is also kept in systemError so it can be shown
    // on its own.
    PackageFailure failure{text, {path, reason}};
    failure.systemError = reason;
    return failure;
}

PackageFailure PackageFailure::withReason(const char *text, const QString &path, int error)
{
    // The errno value becomes the system's text for it, in the local encoding.
    return withReason(text, path, QString::fromLocal8Bit(std::strerror(error)));
}

PackageFailure PackageFailure::cannotCreate(const QString &path, const QString &reason)
{
    return withReason(QT_TRANSLATE_NOOP("translation", "Cannot create file %1 (%2)"), path, reason);
}

PackageFailure PackageFailure::cannotCreate(const QString &path, int error)
{
    return withReason(QT_TRANSLATE_NOOP("translation", "Cannot create file %1 (%2)"), path, error);
}

PackageFailure PackageFailure::deltaUnusable(const char *text, const QStringList &arguments)
{
    PackageFailure failure{text, arguments};
    failure.kind = Kind::DeltaUnusable;
    return failure;
}

QString PackageFailure::message() const
{
    QString translated = Translation::of(text);
    // QString::arg with several arguments fills them in one pass; with no arguments the translated
    // text comes back unfilled.
    if (arguments.size() == 1)
        return translated.arg(arguments.at(0));
    if (arguments.size() == 2)
        return translated.arg(arguments.at(0), arguments.at(1));
    if (arguments.size() == 3)
        return translated.arg(arguments.at(0), arguments.at(1), arguments.at(2));
    return translated;
}
