#pragma once

#include <QFile>
#include <QString>
#include <QStringList>

class Update;
struct PackageFailure;

// Installs one downloaded update package below its component's installation root, backing up
// every file it replaces or deletes so that unwind() can put them back.
class VeskUpdatePackage
{
public:
    explicit VeskUpdatePackage(Update *update);
    // The arguments are those of the updater process; "-root" among them names the
    // installation root of the application component.
    VeskUpdatePackage(Update *update, const QStringList &arguments);

    bool install(const QString &dir, QString &error, QStringList &entries);
    bool unwind(const QString &dir);

    // True when construction found no installation root; such a package installs nothing.
    bool isRefused() const { return refused; }

    // Where this package keeps its backups; empty until install() has made the directory.
    QString backupDirectory() const { return backupDir; }

private:
    PackageFailure prepareDirectories(const QString &dir, QString &error);
    PackageFailure extract(const QString &archive, QString &error, QStringList &entries);
    PackageFailure carryOutManifest();
    PackageFailure checkTarget(const QString &path, const QString &fileName, QString &target) const;
    PackageFailure carryOutFile(const QString &path, const QString &fileName,
                                const QString &action);
    bool isInsideRoot(const QString &target) const;
    PackageFailure backUp(const QString &target, const QString &path, const QString &fileName);
    QString identityPrefix() const;

    Update *update;
    QString backupDir;
    QString root;
    QString name;
    QString manifestName;
    QString extractDir;
    QStringList backedUpPaths;
    QStringList backedUpFiles;
    QFile::Permissions permissions;
    bool refused = false;
};
