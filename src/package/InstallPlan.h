#pragma once

#include "FileChange.h"
#include "PackageFailure.h"
#include "PlanStep.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

// The steps that install the packages of one run, in order, each with its own backup place in
// the staging directory of its root. Planned against the installation as every earlier step
// leaves it, before any step is taken.
class InstallPlan
{
public:
    // Plans the changes of the next package. A change's backup is kept in its own staging
    // directory, on its target's file system, or in stagingDir when it names none.
    PackageFailure add(int package, const QList<FileChange> &changes, const QString &staging);

    const QList<PlanStep> &steps() const { return planned; }
    const QStringList &stagingDirectories() const { return staging; }

    // The plan as the journal holds it, and back; read() is false for a text that is not one
    // whole plan.
    QByteArray text() const;
    bool read(const QByteArray &text);

private:
    PackageFailure makeParents(int package, const QString &target);
    PackageFailure addChange(int package, const FileChange &change, const QString &stagingDir);
    bool exists(const QString &path) const;

    QList<PlanStep> planned;
    QStringList staging;
    // How the installation will look after the steps so far: path -> whether something is there.
    QHash<QString, bool> willExist;
};
