#pragma once

#include "FileChange.h"
#include "Manifest.h"
#include "PackageFailure.h"

#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

class ArchiveFile;
class Update;

// One downloaded update package, made ready for its installation root: its archive extracted
// into a staging directory and its manifest read, checked against the update and turned into
// the changes it makes to the installation. Staging touches nothing of the installation.
class VeskUpdatePackage
{
public:
    // Told the share of the package's data staged so far, from 0 to 1.
    using Progress = std::function<void(double share)>;

    // root is the installation root of the update's component; the application's must hold
    // the client "vesk", and a package without a root is refused.
    VeskUpdatePackage(const Update *update, const QString &root);

    bool isRefused() const { return refused; }
    // The package is a delta package that installs over version base of the component; empty
    // (the default): a whole package.
    void setDeltaBase(const QString &base) { deltaBase = base; }
    const QString &getName() const { return name; }

    // The archive's own manifest is named after the archive's file name.
    static QString manifestNameOf(const QString &link);

    // Extracts archive into workDir (created) and reads the manifest. staging is the directory
    // the run keeps its own files in; no change may reach it.
    PackageFailure stage(const ArchiveFile &archive, const QString &workDir, const QString &staging,
                         const Progress &progress = {});

    // The changes, one per target, in the order the manifest first names them.
    const QList<FileChange> &changes() const { return fileChanges; }
    // One line " - <entry>" per file entry of the archive, in archive order, but for the
    // manifest named after the component.
    const QStringList &entryLines() const { return entries; }

private:
    PackageFailure checkBase(const Manifest &manifest) const;
    PackageFailure resolve(const Manifest &manifest, const QString &files, const QString &staging);
    PackageFailure changeOf(const Manifest::File &element, const QString &files, FileChange &change,
                            bool &changes);
    PackageFailure newStagedFile(QString &staged);
    PackageFailure targetOf(const QString &path, const QString &fileName,
                            const QString &resolvedRoot, const QString &resolvedStaging,
                            QString &target) const;
    bool isInsideRoot(const QString &target, const QString &resolvedRoot) const;
    QString identityPrefix() const;

    const Update *update;
    QString root;
    QString name;
    QFile::Permissions permissions;
    bool refused = false;
    QString deltaBase;
    QString workDirectory;
    int patchedFiles = 0;
    QList<FileChange> fileChanges;
    QStringList entries;
};
