#include "VeskUpdatePackage.h"

#include "PackageFiles.h"

#include "Update.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QUrl>
#include <QXmlStreamReader>

#include <unzip.h>

namespace {

constexpr int CopyBufferSize = 4096;
constexpr int NameBufferSize = 256;

void showFailure(const char *text, const QStringList &arguments = {})
{
    QString message = QCoreApplication::translate("translation", text, "nc");
    // All arguments in one pass: a "%2" inside an entry name must stay as it is.
    if (arguments.size() == 1)
        message = message.arg(arguments.at(0));
    else if (arguments.size() == 2)
        message = message.arg(arguments.at(0), arguments.at(1));
    QMessageBox::critical(nullptr,
                          QCoreApplication::translate("translation", "Update", "program update"),
                          message, QMessageBox::Ok);
}

// The component name becomes a directory name below the download directory.
bool isSafeDirectoryName(const QString &name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && name != QLatin1String(".") &&
           name != QLatin1String("..");
}

bool isSafeEntryName(const QString &entry, const QString &extractDir)
{
    if (entry.isEmpty() || entry.startsWith(QLatin1Char('/')) ||
        PackageFiles::hasParentSegment(entry))
        return false;
    return PackageFiles::isWithin(extractDir + QLatin1Char('/') + entry, extractDir);
}

// Why the extraction of an archive stopped: a message of the catalogue and its arguments.
struct Failure
{
    const char *text = nullptr;
    QStringList arguments;
};

// The name of the entry the archive stands on; archive entries are untrusted input, so a name
// that is too long or would land outside the extraction directory is refused.
Failure currentEntryName(unzFile zip, const QString &extractDir, QString &entry)
{
    unz_file_info info;
    char buffer[NameBufferSize];
    if (unzGetCurrentFileInfo(zip, &info, buffer, sizeof buffer, nullptr, 0, nullptr, 0) != UNZ_OK)
        return {"Cannot read file from archive!", {}};
    entry = QString::fromLatin1(buffer);
    if (info.size_filename >= NameBufferSize || !isSafeEntryName(entry, extractDir))
        return {"Cannot extract update file (%1)!", {entry}};
    return {};
}

// Writes the entry the archive stands on to target (a directory entry only creates it).
Failure extractEntry(unzFile zip, const QString &entry, const QString &target, QString &error)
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
        return Failure{"Cannot create file %1 (%2)", {entry, error}};
    };
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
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
    if (!out.flush())
        return cannotWrite();
    return {};
}

} // namespace

VeskUpdatePackage::VeskUpdatePackage(Update *update)
    : VeskUpdatePackage(update, QCoreApplication::arguments())
{
}

VeskUpdatePackage::VeskUpdatePackage(Update *update, const QStringList &arguments)
    : update(update), name(update->getName()),
      archiveBase(QUrl(update->getLink()).path())
{
    archiveBase.chop(4);
    const QString &type = update->getType();
    if (type == QLatin1String("app")) {
        const int option = arguments.indexOf(QStringLiteral("-root"));
        if (option >= 0 && option + 1 < arguments.size())
            root = QDir::cleanPath(QFileInfo(arguments.at(option + 1)).absoluteFilePath());
        refused = root.isEmpty() || !QFile::exists(root + QLatin1String("/vesk"));
        if (refused) {
            showFailure("Cannot run update!");
            QCoreApplication::quit();
            return;
        }
    } else if (type == QLatin1String("plugin")) {
        root = QDir::homePath() + QLatin1String("/.Vesknet/plugins/");
    } else {
        // Without an installation root every path would be taken from the file system root.
        refused = true;
        showFailure("Cannot run update!");
        return;
    }
    permissions = QFileInfo(root).permissions();
}

bool VeskUpdatePackage::install(const QString &dir, QString &error, QStringList &entries)
{
    if (refused)
        return false;
    if (!isSafeDirectoryName(name)) {
        showFailure("Cannot run update!");
        return false;
    }
    const QString extractDir = dir + QLatin1Char('/') + name + QLatin1Char('/');
    backupDir = extractDir + QLatin1String("/unwind/");
    // A backup left over from an interrupted run must never be restored in place of ours.
    QDir(extractDir).removeRecursively();
    QDir().mkpath(extractDir);
    QDir().mkpath(backupDir);

    const QString archive = dir + QLatin1Char('/') + QUrl(update->getLink()).path();
    return extract(archive, extractDir, error, entries) && carryOutManifest(extractDir);
}

bool VeskUpdatePackage::extract(const QString &archive, const QString &extractDir, QString &error,
                                QStringList &entries)
{
    unzFile zip = unzOpen(QFile::encodeName(archive).constData());
    if (!zip) {
        showFailure("Unable to open update archive");
        return false;
    }
    unz_global_info global;
    Failure failure;
    if (unzGetGlobalInfo(zip, &global) != UNZ_OK)
        failure = {"Cannot read file from archive!", {}};
    const QString manifestEntry = name + QLatin1String(".xml");
    for (uLong index = 0; !failure.text && index < global.number_entry; ++index) {
        if (index > 0 && unzGoToNextFile(zip) != UNZ_OK)
            break;
        QString entry;
        failure = currentEntryName(zip, extractDir, entry);
        if (!failure.text)
            failure = extractEntry(zip, entry, extractDir + entry, error);
        if (!failure.text && !entry.endsWith(QLatin1Char('/')) && entry != manifestEntry)
            entries.append(QLatin1String(" - ") + entry);
    }
    unzClose(zip);
    if (failure.text)
        showFailure(failure.text, failure.arguments);
    return !failure.text;
}

bool VeskUpdatePackage::carryOutManifest(const QString &extractDir)
{
    QFile manifest(QStringLiteral("%1/%2.xml").arg(extractDir, archiveBase));
    if (!manifest.open(QIODevice::ReadOnly)) {
        showFailure("Update manifest %1 is missing or damaged!", {manifest.fileName()});
        return false;
    }
    QXmlStreamReader reader(&manifest);
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QStringView element = reader.name();
        if (element == QLatin1String("package") && !matchesIdentity(reader.attributes()))
            return false;
        if (element == QLatin1String("file") && !carryOutFile(reader.attributes(), extractDir))
            return false;
    }
    // A manifest that breaks off would leave part of the package uninstalled.
    if (reader.hasError()) {
        showFailure("Update manifest %1 is missing or damaged!", {manifest.fileName()});
        return false;
    }
    return true;
}

bool VeskUpdatePackage::matchesIdentity(const QXmlStreamAttributes &attributes) const
{
    for (const QXmlStreamAttribute &attribute : attributes) {
        const QStringView key = attribute.name();
        const QStringView value = attribute.value();
        if (key == QLatin1String("project") && value != update->getProject()) {
            showFailure("Wrong project!");
            return false;
        }
        if (key == QLatin1String("name") && value != update->getName()) {
            showFailure("Wrong name!");
            return false;
        }
        if (key == QLatin1String("type") && value != update->getType()) {
            showFailure("Wrong type!");
            return false;
        }
    }
    return true;
}

QString VeskUpdatePackage::identityPrefix() const
{
    return QStringLiteral("%1_%2_%3")
        .arg(update->getProject(), update->getName(), update->getType());
}

bool VeskUpdatePackage::carryOutFile(const QXmlStreamAttributes &attributes,
                                     const QString &extractDir)
{
    const QString fileName = attributes.value(QLatin1String("name")).toString();
    const QString path = attributes.value(QLatin1String("path")).toString();
    const QString action = attributes.value(QLatin1String("action")).toString().toLower();
    // ".." could carry the payload, the target or the backup copy out of their directories.
    if (PackageFiles::hasParentSegment(path) || PackageFiles::hasParentSegment(fileName))
        return true;
    const QString target = QDir::cleanPath(
        QFileInfo(root + QLatin1Char('/') + path + QLatin1Char('/') + fileName).absoluteFilePath());
    if (!isInsideRoot(target))
        return true;
    if (QFile::exists(target) && !backUp(target, path, fileName))
        return false;
    if (action == QLatin1String("remove")) {
        QFile::remove(target);
    } else if (action == QLatin1String("add")) {
        QFile::remove(target);
        QDir().mkpath(QFileInfo(target).absolutePath());
        if (fileName.startsWith(identityPrefix()))
            return true;
        const QString payload = extractDir + QLatin1Char('/') + path + QLatin1Char('/') + fileName;
        if (!PackageFiles::copy(payload, target)) {
            showFailure("Cannot copy file %1 to %2!", {payload, target});
            return false;
        }
        if (permissions)
            QFile::setPermissions(target, permissions);
    }
    return true;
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
bool VeskUpdatePackage::backUp(const QString &target, const QString &path, const QString &fileName)
{
    const QString copy = backupDir + path + QLatin1Char('/') + fileName;
    QDir().mkpath(backupDir + path);
    if (!QFile::exists(copy)) {
        QString reason;
        if (!PackageFiles::copy(target, copy, &reason)) {
            showFailure("Cannot back up file %1 (%2)", {target, reason});
            return false;
        }
    }
    if (!backedUpPaths.contains(path))
        backedUpPaths.append(path);
    backedUpFiles.append(path + QLatin1Char('/') + fileName);
    return true;
}

bool VeskUpdatePackage::unwind(const QString &dir)
{
    backupDir = dir + QLatin1Char('/') + name + QLatin1String("/unwind/");
    for (const QString &path : std::as_const(backedUpPaths)) {
        const QString directory = root + QLatin1Char('/') + path;
        const QFileInfo info(directory);
        if (!info.exists() && !info.isSymLink() && !QDir().mkpath(directory))
            return false;
    }
    for (const QString &file : std::as_const(backedUpFiles)) {
        const QString target = root + QLatin1Char('/') + file;
        const QFileInfo current(target);
        if (current.isDir() && !current.isSymLink())
            return false;
        if ((current.exists() || current.isSymLink()) && !QFile::remove(target))
            return false;
        if (!PackageFiles::copy(backupDir + QLatin1Char('/') + file, target))
            return false;
    }
    return true;
}
