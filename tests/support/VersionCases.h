#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// The cases of the one order of versions, shared by the tests of everything that reads
// versions: the version library, the package builder, the update server and the updater.
class VersionCases
{
public:
    struct Pair
    {
        const char *why; // a row name
        QString left;
        QString right;
        int order; // -1, 0 or 1 as left is older than, the same as or newer than right
    };

    // Versions and their expected order; every one of them is valid.
    static QList<Pair> pairs();
    // Texts within the grammar, those of pairs() among them.
    static QStringList valid();
    // Texts outside it, the empty one first.
    static QStringList invalid();

    // A row name for a text, in quotes, with bytes outside printable ASCII shown as \xNN.
    static QByteArray rowName(const QString &text);
};
