#pragma once

#include <QString>
#include <QStringList>

class TrustedKeys;

// What vesk-update-server --check says of a catalogue directory before it goes out: every
// entry read as the server reads it, two entries of one component and version, and, when asked,
// the package each entry links to and its signature.
class CatalogueCheck
{
public:
    struct Report
    {
        int entries = 0;      // entries the server would read
        QStringList problems; // one line each; none when the catalogue is sound
    };

    // packagesDir empty: links are not followed; keys null: signatures are not checked.
    static Report run(const QString &catalogueDir, const QString &packagesDir,
                      const TrustedKeys *keys);
};
