#include "VeskUpdatePackage.h"

#include "Manifest.h"
#include "PackageFailure.h"
#include "PackageFiles.h"
#include "PackagePath.h"

#include "Update.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QUrl>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unzip.h>

namespace {

constexpr int CopyBufferSize = 4096;
constexpr int NameBufferSize = 256;
// General purpose bit 11 of a ZIP entry: its name is UTF-8; without it the name is Latin-1.
constexpr uLong Utf8NameFlag = 1u << 11;

bool show(const PackageFailure &failure)
{
    QMessageBox::critical(nullptr,
                          QCoreApplication::translate("translation", "Update", "program update"),
                          failure.message(), QMessageBox::Ok);
    return false;
}

// The component name becomes a directory name below the download directory.
bool isSafeDirectoryName(const QString &name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && name != QLatin1String(".") &&
           name != QLatin1String("..");
}

// A directory of our own below dir that no other package of the run shares, so that two
// packages of one component never meet in their extraction or backup directories.
QString makeWorkDirectory(const QString &dir, const QString &name, QString &error)
{
    QDir().mkpath(dir);
    QByteArray pattern =
        QFile::encodeName(dir + QLatin1Char('/') + name + QLatin1String("-XXXXXX"));
    if (!::mkdtemp(pattern.data())) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        return QString();
    }
    return QFile::decodeName(pattern);
}

// The name of the entry the archive stands on; archive entries are untrusted input, so a name
// that is too long or would land outside the extraction directory is refused.
PackageFailure currentEntryName(unzFile zip, QString &entry)
{
    unz_file_info info;
    char buffer[NameBufferSize];
    if (unzGetCurrentFileInfo(zip, &info, buffer, sizeof buffer, nullptr, 0, nullptr, 0) != UNZ_OK)
        return {"Cannot read file from archive!", {}};
    const QByteArray raw(buffer, qstrnlen(buffer, sizeof buffer));
    entry = (info.flag & Utf8NameFlag) ? QString::fromUtf8(raw) : QString::fromLatin1(raw);
    if (info.size_filename >= NameBufferSize || !PackagePath::problem(entry).isEmpty())
        return {"Cannot extract update file (%1)!", {entry}};
    return {};
}

// Writes the entry the archive stands on to target (a directory entry only creates it).
PackageFailure extractEntry(unzFile zip, const QString &entry, const QString &target,
                            QString &error)
{
    if (entry.endsWith(QLatin1Char('/'))) {
        QDir().mkpath(target);
        return {};
    }
    if (entry.contains(QLatin1Char('/')))
        QDir().mkpath(QFileInfo(target).absolutePath());
    QFile out(target);
    const auto cannotWrite = [&] {
        error = out.errorString();
        return PackageFailure{"Cannot create file %1 (%2)", {entry, error}};
    };
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        return cannotWrite();
    if (unzOpenCurrentFile(zip) != UNZ_OK)
        return {"Cannot extract update file (%1)!", {entry}};
    char data[CopyBufferSize];
    int count;
    while ((count = unzReadCurrentFile(zip, data, sizeof data)) > 0) {
        if (out.write(data, count) != count) {
            unzCloseCurrentFile(zip);
            return cannotWrite();
        }
    }
    // A checksum mismatch is only reported when the entry is closed.
    if (unzCloseCurrentFile(zip) != UNZ_OK || count < 0)
        return {"Cannot read file from archive!", {}};
    return {};
}

} // namespace

VeskUpdatePackage::VeskUpdatePackage(Update *update)
    : VeskUpdatePackage(update, QCoreApplication::arguments())
{
}

VeskUpdatePackage::VeskUpdatePackage(Update *update, const QStringList &arguments)
    : update(update), name(update->getName())
{
    // The manifest is named after the archive's file name, wherever the link puts the archive.
    manifestName = QFileInfo(QUrl(update->getLink()).path()).fileName();
    manifestName.chop(4);
    manifestName += QLatin1String(".xml");
    const QString &type = update->getType();
    if (type == QLatin1String("app")) {
        const int option = arguments.indexOf(QStringLiteral("-root"));
        if (option >= 0 && option + 1 < arguments.size())
            root = QDir::cleanPath(QFileInfo(arguments.at(option + 1)).absoluteFilePath());
        refused = root.isEmpty() || !QFile::exists(root + QLatin1String("/vesk"));
        if (refused) {
            show({"Cannot run update!", {}});
            QCoreApplication::quit();
            return;
        }
    } else if (type == QLatin1String("plugin")) {
        root = QDir::homePath() + QLatin1String("/.Vesknet/plugins/");
    } else {
        // Without an installation root every path would be taken from the file system root.
        refused = true;
        show({"Cannot run update!", {}});
        return;
    }
    permissions = QFileInfo(root).permissions();
}

bool VeskUpdatePackage::install(const QString &dir, QString &error, QStringList &entries)
{
    if (refused)
        return false;
    PackageFailure failure = prepareDirectories(dir, error);
    if (!failure)
        failure = extract(dir + QLatin1Char('/') + QUrl(update->getLink()).path(), error, entries);
    if (!failure)
        failure = carryOutManifest();
    return failure ? show(failure) : true;
}

// The extracted archive and the backups live apart: no entry of an archive can reach the
// backups, which the rollback trusts.
PackageFailure VeskUpdatePackage::prepareDirectories(const QString &dir, QString &error)
{
    if (!isSafeDirectoryName(name))
        return {"Cannot run update!", {}};
    const QString work = makeWorkDirectory(dir, name, error);
    if (work.isEmpty())
        return {"Cannot create file %1 (%2)", {dir + QLatin1Char('/') + name, error}};
    extractDir = work + QLatin1String("/files/");
    backupDir = work + QLatin1String("/backup/");
    QDir().mkpath(extractDir);
    QDir().mkpath(backupDir);
    return {};
}

PackageFailure VeskUpdatePackage::extract(const QString &archive, QString &error,
                                          QStringList &entries)
{
    unzFile zip = unzOpen(QFile::encodeName(archive).constData());
    if (!zip)
        return {"Unable to open update archive", {}};
    unz_global_info global;
    PackageFailure failure;
    if (unzGetGlobalInfo(zip, &global) != UNZ_OK)
        failure = {"Cannot read file from archive!", {}};
    const QString logExcluded = name + QLatin1String(".xml");
    for (uLong index = 0; !failure && index < global.number_entry; ++index) {
        if (index > 0 && unzGoToNextFile(zip) != UNZ_OK)
            break;
        QString entry;
        failure = currentEntryName(zip, entry);
        if (!failure)
            failure = extractEntry(zip, entry, extractDir + entry, error);
        if (!failure && !entry.endsWith(QLatin1Char('/')) && entry != logExcluded)
            entries.append(QLatin1String(" - ") + entry);
    }
    unzClose(zip);
    return failure;
}

// Everything that can be known from the manifest is checked before the first file is touched.
PackageFailure VeskUpdatePackage::carryOutManifest()
{
    QFile file(extractDir + manifestName);
    Manifest manifest;
    if (!file.open(QIODevice::ReadOnly) || !manifest.read(file))
        return {"Update manifest %1 is missing or damaged!", {file.fileName()}};
    if (const char *mismatch =
            manifest.mismatch({update->getProject(), update->getName(), update->getType()}))
        return {mismatch, {}};
    for (const Manifest::File &element : manifest.files()) {
        QString target;
        if (PackageFailure outside = checkTarget(element.path, element.name, target))
            return outside;
    }
    for (const Manifest::File &element : manifest.files()) {
        if (PackageFailure failure = carryOutFile(element.path, element.name, element.action))
            return failure;
    }
    return {};
}

// ".." could carry the payload, the target or the backup copy out of their directories, and a
// directory that links out of the root would carry the target out of it.
PackageFailure VeskUpdatePackage::checkTarget(const QString &path, const QString &fileName,
                                              QString &target) const
{
    const QString named = path + QLatin1Char('/') + fileName;
    target = QDir::cleanPath(QFileInfo(root + QLatin1Char('/') + named).absoluteFilePath());
    if (PackagePath::hasParentSegment(path) || PackagePath::hasParentSegment(fileName) ||
        !isInsideRoot(target))
        return {"Cannot install %1 outside the installation root %2!", {named, root}};
    return {};
}

PackageFailure VeskUpdatePackage::carryOutFile(const QString &path, const QString &fileName,
                                               const QString &action)
{
    QString target;
    if (PackageFailure outside = checkTarget(path, fileName, target))
        return outside;
    if (QFile::exists(target)) {
        if (PackageFailure failure = backUp(target, path, fileName))
            return failure;
    }
    if (action == QLatin1String("remove")) {
        QFile::remove(target);
    } else if (action == QLatin1String("add")) {
        QFile::remove(target);
        QDir().mkpath(QFileInfo(target).absolutePath());
        if (fileName.startsWith(identityPrefix()))
            return {};
        const QString payload = extractDir + path + QLatin1Char('/') + fileName;
        if (!PackageFiles::copy(payload, target))
            return {"Cannot copy file %1 to %2!", {payload, target}};
        if (permissions)
            QFile::setPermissions(target, permissions);
    }
    return {};
}

QString VeskUpdatePackage::identityPrefix() const
{
    return QStringLiteral("%1_%2_%3")
        .arg(update->getProject(), update->getName(), update->getType());
}

// Compared by path components, and through any symbolic link on the way: a directory that
// links out of the root does not make its contents part of it.
bool VeskUpdatePackage::isInsideRoot(const QString &target) const
{
    if (!PackageFiles::isWithin(target, root))
        return false;
    const QFileInfo info(target);
    const QString resolved =
        PackageFiles::resolveExisting(info.absolutePath()) + QLatin1Char('/') + info.fileName();
    return PackageFiles::isWithin(resolved, PackageFiles::resolveExisting(root));
}

// A replaced or deleted file without its backup could not be restored, so a failed copy fails
// the package before the target is touched. The first backup of a file is the one kept.
PackageFailure VeskUpdatePackage::backUp(const QString &target, const QString &path,
                                         const QString &fileName)
{
    const QString copy = backupDir + path + QLatin1Char('/') + fileName;
    QDir().mkpath(QFileInfo(copy).absolutePath());
    if (!QFile::exists(copy)) {
        QString reason;
        if (!PackageFiles::copy(target, copy, &reason))
            return {"Cannot back up file %1 (%2)", {target, reason}};
    }
    if (!backedUpPaths.contains(path))
        backedUpPaths.append(path);
    backedUpFiles.append(path + QLatin1Char('/') + fileName);
    return {};
}

// Each file is restored under a temporary name first and then renamed over its target, so a
// restore that cannot be written leaves the target as it was instead of deleting it.
bool VeskUpdatePackage::unwind(const QString &)
{
    for (const QString &path : std::as_const(backedUpPaths)) {
        const QString directory = root + QLatin1Char('/') + path;
        const QFileInfo info(directory);
        if (!info.exists() && !info.isSymLink() && !QDir().mkpath(directory))
            return false;
    }
    for (const QString &file : std::as_const(backedUpFiles)) {
        const QString target = root + QLatin1Char('/') + file;
        if (!PackageFiles::restore(backupDir + QLatin1Char('/') + file, target))
            return false;
    }
    return true;
}
