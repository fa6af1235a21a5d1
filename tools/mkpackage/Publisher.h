#pragma once

#include "CatalogueDirectory.h"
#include "PackageMaker.h"

#include <QString>

class TrustedKeys;

// What a publisher does to the packages directory and the catalogue beside it: publishes a new
// version, publishes one that was signed after it was built, withdraws one. Every check comes
// before the first write, so that a refusal leaves both directories as they were; a package is
// complete on disk before the entry that offers it appears.
class Publisher
{
public:
    // A published version; an empty type stands for any type of that project and name.
    struct Version
    {
        QString project;
        QString name;
        QString type;
        QString version;
    };

    Publisher(const QString &packagesDir, const QString &catalogueDir)
        : packagesDir(packagesDir), catalogueDir(catalogueDir)
    {
    }

    // The version must be newer than every entry of its component, withdrawn ones included, and
    // signed when the project's packages are (unless it is built for signing later, when its
    // entry waits in unsigned/).
    bool publish(PackageMaker::Recipe recipe, QString &error);
    // Puts the entry of a package built for signing later in place, once its signature
    // verifies with one of the keys and names that package.
    bool publishSigned(const Version &version, const TrustedKeys &keys, QString &error);
    // Moves the entry of a version out of the catalogue; offered tells the version then
    // offered instead (empty: none).
    bool withdraw(const Version &version, QString &offered, QString &error);

    QString archivePath(const QString &name, const QString &version) const;

private:
    bool isNewest(const CatalogueDirectory &catalogue, const PackageMaker::Recipe &recipe,
                  QString &error) const;
    bool signsAsBefore(const CatalogueDirectory &catalogue, const PackageMaker::Recipe &recipe,
                       QString &error) const;
    bool isUnused(const CatalogueDirectory &catalogue, const PackageMaker::Recipe &recipe,
                  QString &error) const;
    bool writePackage(const PackageMaker::Recipe &recipe, QStringList &written,
                      QString &error) const;
    static const CatalogueDirectory::Entry *find(const CatalogueDirectory &catalogue,
                                                 const Version &version,
                                                 const QList<CatalogueDirectory::Place> &places,
                                                 QString &error);

    QString packagesDir;
    QString catalogueDir;
};
