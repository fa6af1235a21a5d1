#include "PackageFailure.h"

#include <QCoreApplication>

QString PackageFailure::message() const
{
    QString translated = QCoreApplication::translate("translation", text, "nc");
    if (arguments.size() == 1)
        return translated.arg(arguments.at(0));
    if (arguments.size() == 2)
        return translated.arg(arguments.at(0), arguments.at(1));
    return translated;
}
