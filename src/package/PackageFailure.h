#pragma once

#include <QString>
#include <QStringList>

// Why a package could not be installed: a text of the translation catalogue and the arguments
// that fill its %1, %2. A null text means no failure.
struct PackageFailure
{
    const char *text = nullptr;
    QStringList arguments;

    explicit operator bool() const { return text != nullptr; }

    // The translated text with its arguments, filled in one pass so that a "%2" inside an
    // argument stays as it is.
    QString message() const;
};
