#pragma once

#include <QString>

// Sets the rollout share of an entry already published in a catalogue: the entry is written
// again with its "rollout" element, under a name the update server ignores, and renamed over
// the old one, so that the server reads the old share or the new one, never half an entry.
class EntryShare
{
public:
    // share as the catalogue takes it: a percentage from 0 to 100, at most two decimals.
    static bool set(const QString &entryPath, const QString &share, QString &error);
    // The share's problem, or an empty text when it is one.
    static QString problem(const QString &share);
};
