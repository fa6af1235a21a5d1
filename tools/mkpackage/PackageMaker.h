#pragma once

#include "Catalogue.h"

#include <QString>
#include <QStringList>

class SecretKey;

// Builds an update package: the ZIP archive with its manifest, its signature when a key is
// given, and the catalogue entry that offers it.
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
        QString baseUrl;    // where the packages directory will be served from
        QString payloadDir; // the files to add, laid out as below the installation root
        QStringList add;    // relative paths; empty: every file below payloadDir
        QStringList remove; // relative paths to delete below the installation root
        const SecretKey *signingKey = nullptr; // signs the archive into <archive>.minisig
        bool forSigningLater = false;          // no key now: the entry waits for a signature
        QString rollout;                       // share of the clients offered it; empty: all
        QStringList deltaFrom;                 // published versions to make delta packages from
        int deltaShare = 60; // a delta is kept when smaller than this share (%) of the whole
    };

    // One "file" element of a manifest: the file's path below the root, what to do with it, and
    // for a delta package the hashes of the file it patches and of the file it gives or keeps.
    struct Element
    {
        QString relative;
        QString action;
        QString baseHash = {};
        QString hash = {};
    };

    // Refuses, with the reason in error, anything the updater would reject or misplace; fills
    // add with every file of the payload when it names none.
    static bool check(Recipe &recipe, QString &error);
    // Writes the archive to archivePath and, with a signing key, its signature to
    // signaturePath, each complete before this returns.
    static bool build(const Recipe &recipe, const QString &archivePath,
                      const QString &signaturePath, QString &error);

    // Signs archive into signature with the recipe's key; for a delta package the trusted
    // comment names its base.
    static bool sign(const Recipe &recipe, const QString &archive, const QString &signature,
                     const QString &base, QString &error);

    // Where a version's package lies below the packages directory and its base URL:
    // <name>/<version>/<name>.zip, a path of its own for every version, so that nothing
    // published is ever replaced.
    static QString packagePath(const QString &name, const QString &version);
    // Where its delta package from base lies: <name>/<version>/from-<base>/<name>.zip, the same
    // file name, so that the manifest keeps its name.
    static QString deltaPath(const QString &name, const QString &version, const QString &base);
    // The entry, unsigned unless the recipe has a key; its link is the base URL followed by
    // the package's path.
    static Catalogue::Entry catalogueEntry(const Recipe &recipe);

    static bool checkRelativePath(const QString &path, QString &error);
    static QByteArray manifest(const Recipe &recipe);
    // A manifest of these elements; with a base, that of a delta package from that version.
    static QByteArray manifest(const Recipe &recipe, const QList<Element> &elements,
                               const QString &base = QString());
};
