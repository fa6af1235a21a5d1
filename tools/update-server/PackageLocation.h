#pragma once

#include <QString>

// Where the package that a catalogue entry links to lies in the directory that its web server
// serves: the link's path, less as many leading directories as the base URL adds. The longest
// path that names a file wins, so a package below the directory is found whatever the base URL.
class PackageLocation
{
public:
    // The file, or an empty text when no file below packagesDir matches the link.
    static QString find(const QString &link, const QString &packagesDir);
};
