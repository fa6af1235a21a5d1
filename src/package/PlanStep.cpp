/*
 * Carries out one step of an installation plan and takes it back again. apply() makes a directory,
 * or moves a staged file into place, first giving the old file a second name as its backup. undo()
 * decides what to put back only from what stands on disk now: whether the backup exists, and
 * whether the target has the staged file's device and inode.
 */
#include "package/PlanStep.h"

#include "package/PackageFiles.h"

#include <QFile>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

PackageFailure PlanStep::apply() const
{
    QString reason;
    switch (kind) {
    case Kind::MakeDirectory:
        if (::mkdir(QFile::encodeName(target).constData(), 0777) != 0)
            return PackageFailure::cannotCreate(target, errno);
        return {};
    case Kind::Create:
        if (!PackageFiles::move(staged, target, false, &reason))
            return PackageFailure::cannotCreate(target, reason);
        return {};
    case Kind::Replace:
        // The backup exists before the target is overwritten, so a failed move below leaves undo()
        // a backup to restore.
        if (!PackageFiles::linkOrCopy(target, backup, &reason))
            return PackageFailure::withReason(
                QT_TRANSLATE_NOOP("translation", "Cannot back up file %1 (%2)"), target, reason);
        if (!PackageFiles::move(staged, target, true, &reason))
            return PackageFailure::cannotCreate(target, reason);
        return {};
    case Kind::Remove:
        if (!PackageFiles::move(target, backup, false, &reason))
            return PackageFailure::withReason(
                QT_TRANSLATE_NOOP("translation", "Cannot back up file %1 (%2)"), target, reason);
        return {};
    }
    return {};
}

// The new file stands at path: the step was taken.
bool PlanStep::isStagedFile(const QString &path) const
{
    const PackageFiles::Identity now = PackageFiles::identity(path);
    return kind != Kind::Remove && now.exists && now.device == device && now.inode == inode;
}

bool PlanStep::undo() const
{
    const QByteArray native = QFile::encodeName(target);
    switch (kind) {
    case Kind::MakeDirectory: {
        const PackageFiles::Identity now = PackageFiles::identity(target);
        // A missing directory, or no directory at the target, counts as undone; rmdir fails, and
        // undo() reports it, while the directory still holds anything.
        return !now.exists || !now.isDirectory || ::rmdir(native.constData()) == 0;
    }
    case Kind::Create:
        // Only the file this step staged is unlinked; any other file at the target is left.
        return !isStagedFile(target) || ::unlink(native.constData()) == 0;
    case Kind::Replace:
    case Kind::Remove:
        if (!PackageFiles::identity(backup).exists)
            return !isStagedFile(target);
        if (!PackageFiles::move(backup, target, true, nullptr))
            return false;
        // Renaming one name of a file over another name of the same file leaves both.
        if (PackageFiles::identity(backup).exists)
            return ::unlink(QFile::encodeName(backup).constData()) == 0;
        return true;
    }
    return true;
}
