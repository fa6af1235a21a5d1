#pragma once

#include "CatalogueDirectory.h"
#include "PackageMaker.h"

#include <QList>
#include <QString>

#include <memory>
#include <vector>

class DeltaMaker;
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

    // A delta package made while publishing, kept or not.
    struct Delta
    {
        QString base;
        QString path;
        qint64 size = 0;
        qint64 wholeSize = 0;
        bool kept = false;
    };

    Publisher(const QString &packagesDir, const QString &catalogueDir);
    ~Publisher();

    // The version must be newer than every entry of its component, withdrawn ones included, and
    // signed when the project's packages are (unless it is built for signing later, when its
    // entry waits in unsigned/). Every version the recipe makes deltas from must be older, with
    // its package in the packages directory; a delta is kept, signed like the package, when it
    // is smaller than the recipe's share of the whole package.
    bool publish(PackageMaker::Recipe recipe, QString &error);
    // The deltas the last publish() made, in the order of the recipe.
    const QList<Delta> &deltas() const { return made; }
    // Puts the entry of a package built for signing later in place, once its signature, and
    // that of every delta package beside it, verifies with one of the keys and names that
    // package.
    bool publishSigned(const Version &version, const TrustedKeys &keys, QString &error);
    // Moves the entry of a version out of the catalogue; offered tells the version then
    // offered instead (empty: none).
    bool withdraw(const Version &version, QString &offered, QString &error);

    QString archivePath(const QString &name, const QString &version) const;
    QString deltaPath(const QString &name, const QString &version, const QString &base) const;

private:
    bool isNewest(const CatalogueDirectory &catalogue, const PackageMaker::Recipe &recipe,
                  QString &error) const;
    bool signsAsBefore(const CatalogueDirectory &catalogue, const PackageMaker::Recipe &recipe,
                       QString &error) const;
    bool isUnused(const CatalogueDirectory &catalogue, const PackageMaker::Recipe &recipe,
                  QString &error) const;
    bool writePackage(const PackageMaker::Recipe &recipe, QStringList &written,
                      QString &error) const;
    bool readBases(const PackageMaker::Recipe &recipe,
                   std::vector<std::unique_ptr<DeltaMaker>> &makers, QString &error) const;
    bool writeDelta(const PackageMaker::Recipe &recipe, DeltaMaker &maker, QStringList &written,
                    QString &error);
    bool deltasSigned(const CatalogueDirectory::Entry &entry, const TrustedKeys &keys,
                      QString &error) const;
    static const CatalogueDirectory::Entry *find(const CatalogueDirectory &catalogue,
                                                 const Version &version,
                                                 const QList<CatalogueDirectory::Place> &places,
                                                 QString &error);

    QString packagesDir;
    QString catalogueDir;
    QList<Delta> made;
};
