#pragma once

#include "PackageMaker.h"

#include <QHash>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// Makes the delta package of a recipe from the published package of an earlier version, the
// base: an ordinary package whose manifest names the base, in which every file of the recipe
// that the base's package installed is either kept (the same file, checked by its hash) or
// patched (a zstd patch against the base's file, with the hashes of both), and every other file,
// or one that changed too much or is too large to patch, is carried whole. Removals are the
// recipe's own.
class DeltaMaker
{
public:
    DeltaMaker(const PackageMaker::Recipe &recipe, const QString &base);
    ~DeltaMaker();

    const QString &base() const { return baseVersion; }

    // Reads the base version's package, which must be one of the recipe's component: its files
    // are extracted into a temporary directory, where they stay until the maker goes.
    bool readBase(const QString &baseArchive, QString &error);
    // Writes the delta archive, and with the recipe's key its signature naming the base.
    bool build(const QString &archivePath, const QString &signaturePath, QString &error);

private:
    bool decide(const QString &relative, PackageMaker::Element &element, QByteArray &patch,
                QString &error) const;

    const PackageMaker::Recipe &recipe;
    QString baseVersion;
    std::unique_ptr<QTemporaryDir> extracted;
    // The files the base's package installed, by their path below the root.
    QHash<QString, QString> baseFiles;
};
