// Staging of an arbitrary archive as the delta package from version 1.0 of the application
// "core", in a sample installation whose files the seeds patch and keep, on a tmpfs where there
// is one. The oracle, a hash oracle: staging, accepted or refused, changes nothing outside its
// staging directory, where the patches are applied; a package that stages found every file it
// patches or keeps with exactly the hash its element names, and every file it staged from a
// patch or a copy has exactly the hash that an element names for that target, so that a result
// whose hash does not match is never installed; no patch, however damaged, crashes the updater.
#include "ArchiveMutator.h"
#include "DeltaSample.h"
#include "DirectoryState.h"
#include "FuzzDirectory.h"
#include "FuzzExpect.h"

#include "ArchiveFile.h"
#include "Blake2bHash.h"
#include "DeltaStaging.h"
#include "Manifest.h"
#include "PackageFiles.h"
#include "StagingArea.h"
#include "Update.h"
#include "VeskUpdatePackage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMultiHash>

#include <memory>

namespace {

// Below the fuzz directory: the installation root, a directory beside it that holds a copy of
// the library (which a patch through a link out of the root would find), and the archive.
const QByteArray Root = "tree/root";
const QByteArray Staging = "tree/root/.vesk-update";
const QByteArray Download = "download";

struct Sample
{
    std::unique_ptr<QTemporaryDir> dir;
    QByteArray top;
    QString root;
    QString staging;
    QString archive;
    std::unique_ptr<Update> update;
    DirectoryState::Entries before;
};

Sample sample;

bool write(const QString &path, const QByteArray &content, QFile::Permissions permissions)
{
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly) &&
           file.write(content) == content.size() && file.setPermissions(permissions);
}

constexpr QFile::Permissions Plain =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
constexpr QFile::Permissions Executable =
    Plain | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;

// Version 1.0: the library with the root's own mode, so that keeping it changes nothing, the
// tool and the kept file with another, so that keeping them copies them; links to a file of
// the root, to the directory beside it, and a directory that links to another in the root.
bool writeInstallation(const QString &top)
{
    const QString root = top + QLatin1Char('/') + QLatin1String(Root);
    const QString outside = top + QLatin1String("/tree/outside");
    return write(root + QLatin1String("/vesk"), "#!/bin/sh\n", Executable) &&
           write(root + QLatin1String("/lib/libvesk.so"), DeltaSample::library(), Executable) &&
           write(root + QLatin1String("/bin/tool"), DeltaSample::tool(), Plain) &&
           write(root + QLatin1String("/share/kept.txt"), DeltaSample::kept(), Plain) &&
           write(outside + QLatin1String("/libvesk.so"), DeltaSample::library(), Plain) &&
           QFile::setPermissions(root, Executable | QFile::WriteOwner) &&
           QFile::link(QStringLiteral("libvesk.so"), root + QLatin1String("/lib/link.so")) &&
           QFile::link(QStringLiteral("lib"), root + QLatin1String("/lib64")) &&
           QFile::link(QStringLiteral("../outside"), root + QLatin1String("/outlink")) &&
           QDir().mkpath(top + QLatin1Char('/') + QLatin1String(Download));
}

DirectoryState::Entries currentState()
{
    return DirectoryState::of(sample.top, {Staging, Download});
}

QByteArray hashOf(const QString &path)
{
    return Blake2bHash::ofFile(path);
}

QString targetOf(const Manifest::File &element)
{
    return QDir::cleanPath(
        QFileInfo(sample.root + QLatin1Char('/') + element.path + QLatin1Char('/') + element.name)
            .absoluteFilePath());
}

// The hashes every element of a staged delta names hold: of the installed files before, of the
// staged files after.
void expectHashesHold(const VeskUpdatePackage &package, const QString &workDir)
{
    QFile file(workDir + QLatin1String("/files/core.xml"));
    Manifest manifest;
    fuzzExpect(file.open(QIODevice::ReadOnly) && manifest.read(file),
               "a package that stages has a manifest that reads");
    QMultiHash<QString, QByteArray> named;
    for (const Manifest::File &element : manifest.files()) {
        const bool patches = element.action == QLatin1String("patch");
        if (!patches && element.action != QLatin1String("keep"))
            continue;
        const QString target = targetOf(element);
        const QByteArray before = hashOf(target);
        fuzzExpect(!before.isEmpty() && !QFileInfo(target).isSymLink() &&
                       PackageFiles::isWithin(target, sample.root),
                   "a file patched or kept is a file in the root");
        fuzzExpect(before == DeltaStaging::hashFromText(patches ? element.baseHash : element.hash),
                   "a file patched or kept has the hash its element names");
        named.insert(target, DeltaStaging::hashFromText(element.hash));
    }
    const QString made = workDir + QLatin1String("/patched/");
    for (const FileChange &change : package.changes()) {
        if (!change.staged.startsWith(made))
            continue;
        fuzzExpect(named.values(change.target).contains(hashOf(change.staged)),
                   "a file staged from a patch or a copy has the hash an element names");
    }
}

void removeStaging()
{
    PackageFiles::removeTree(sample.staging);
}

bool writeArchive(const QByteArray &archive)
{
    QFile file(sample.archive);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(archive) == archive.size();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    sample.dir = FuzzDirectory::make(QStringLiteral("delta"));
    fuzzExpect(sample.dir->isValid(), "the fuzz directory is made");
    const QString top = QFileInfo(sample.dir->path()).canonicalFilePath();
    sample.top = QFile::encodeName(top);
    fuzzExpect(writeInstallation(top), "the sample installation is written");
    sample.root = top + QLatin1Char('/') + QLatin1String(Root);
    sample.staging = top + QLatin1Char('/') + QLatin1String(Staging);
    sample.archive = top + QLatin1Char('/') + QLatin1String(Download) + QLatin1String("/core.zip");
    const QString none;
    sample.update = std::make_unique<Update>(
        QStringLiteral("vesk"), QStringLiteral("core"), QStringLiteral("app"),
        QStringLiteral("2.0"), none, none, none, none, none, none,
        QStringLiteral("http://packages.example/core.zip"), false, 0);
    sample.before = currentState();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray archive(reinterpret_cast<const char *>(data), qsizetype(size));
    fuzzExpect(writeArchive(archive), "the archive is written");
    fuzzExpect(StagingArea::prepare(sample.staging).isEmpty(), "the staging directory is made");
    VeskUpdatePackage package(sample.update.get(), sample.root);
    package.setDeltaBase(QStringLiteral("1.0"));
    const ArchiveFile opened = ArchiveFile::open(sample.archive);
    const QString workDir = sample.staging + QLatin1String("/0-core");
    const PackageFailure refusal = package.stage(opened, workDir, sample.staging);
    const QList<QByteArray> changed = DirectoryState::changed(sample.before, currentState());
    for (const QByteArray &path : changed)
        std::fprintf(stderr, "changed: %s\n", path.constData());
    fuzzExpect(changed.isEmpty(), "staging changes nothing outside its staging directory");
    if (!refusal)
        expectHashesHold(package, workDir);
    removeStaging();
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t maxSize,
                                          unsigned int seed)
{
    return ArchiveMutator::mutate(data, size, maxSize, seed);
}
