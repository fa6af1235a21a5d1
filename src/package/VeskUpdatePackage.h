#pragma once

#include <QFile>
#include <QString>
#include <QStringList>

class QXmlStreamAttributes;
class Update;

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

private:
    bool extract(const QString &archive, const QString &extractDir, QString &error,
                 QStringList &entries);
    bool carryOutManifest(const QString &extractDir);
    bool matchesIdentity(const QXmlStreamAttributes &attributes) const;
    bool carryOutFile(const QXmlStreamAttributes &attributes, const QString &extractDir);
    bool isInsideRoot(const QString &target) const;
    bool backUp(const QString &target, const QString &path, const QString &fileName);
    QString identityPrefix() const;

    Update *update;
    QString backupDir;
    QString root;
    QString name;
    QString archiveBase;
    QStringList backedUpPaths;
    QStringList backedUpFiles;
    QFile::Permissions permissions;
    bool refused = false;
};
