#pragma once

#include <QByteArray>
#include <QString>

// The order of component versions, as the update server and the updater both read them: dotted
// parts compared one by one, as numbers where both are numbers ("1.10" after "1.9"), as text
// otherwise; a missing part counts as "0", so "2" and "2.0" are the same version.
class VersionNumber
{
public:
    // Negative, zero or positive as left is older than, the same as or newer than right.
    static int compare(const QString &left, const QString &right);
    // The same for versions in UTF-8, without a copy: the update server compares them for every
    // component it is asked about.
    static int compare(const QByteArray &left, const QByteArray &right);
};
