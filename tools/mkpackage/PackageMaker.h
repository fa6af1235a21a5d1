#pragma once

#include <QString>
#include <QStringList>

class SecretKey;

// Builds an update package (ZIP archive with its manifest), its signature when a key is given, and
// its catalogue entry.
class PackageMaker
{
public:
    struct Recipe
    {
        QString project;
        QString name;
        QString type;
        QString version;
        QString description;
        QString copyrights;
        QString author;
        QString webpage;
        QString email;
        QString changelog;
        bool critical = false;
        QString baseUrl;    // where the package will be served from, ending with "/"
        QString payloadDir; // the files to add, laid out as below the installation root
        QStringList add;    // relative paths; empty: every file below payloadDir
        QStringList remove; // relative paths to delete below the installation root
        const SecretKey *signingKey = nullptr; // signs <name>.zip into <name>.zip.minisig
        QString rollout;                       // share of the clients offered it; empty: all
    };

    // Writes <packagesDir>/<name>.zip, <packagesDir>/<name>.zip.minisig with a signing key (an
    // older signature goes without one, as it would not match), and
    // <catalogueDir>/<project>_<name>_<type>-<version>.xml.
    // Refuses, with the reason in error, anything the updater would reject or misplace.
    static bool make(Recipe recipe, const QString &packagesDir, const QString &catalogueDir,
                     QString &error);

    static bool checkRelativePath(const QString &path, QString &error);
    // <project>_<name>_<type>-<version>.xml
    static QString entryName(const Recipe &recipe);
    static QByteArray manifest(const Recipe &recipe);
};
