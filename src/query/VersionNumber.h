#pragma once

#include <QByteArray>
#include <QString>

// The versions of components and their one order, for the update server, the package builder
// and the updater. A version is
//
//   release ["-" pre-release]
//   release     = number *("." number)           number     = 1*DIGIT
//   pre-release = identifier *("." identifier)   identifier = 1*(ALPHA / DIGIT)
//
// in ASCII ("1.10", "2.0-rc.1", "1.9-hotfix"; not "2.0beta", "v1", "1..2" or "1.0-rc_1").
// Releases compare part by part as numbers of any length ("1.10" after "1.9"), a missing part
// counting as 0 ("2" is "2.0"). A pre-release comes before the release it precedes
// ("1.1-rc1" before "1.1"); two of one release compare identifier by identifier, numbers as
// numbers, other identifiers as ASCII text, a number before text, and a shorter list first when
// the longer one begins with it. So "1.9-hotfix" is older than 1.9, let alone 1.10.
//
// The order is total over any text, so that lists can be sorted with it: what is not a version
// comes before every version, and such texts compare as their bytes.
class VersionNumber
{
public:
    static bool isValid(const QString &version);
    static bool isValid(const QByteArray &version);

    // Negative, zero or positive as left is older than, the same as or newer than right.
    static int compare(const QString &left, const QString &right);
    // The same for versions in UTF-8, without a copy: the update server compares them for every
    // component it is asked about.
    static int compare(const QByteArray &left, const QByteArray &right);
};
