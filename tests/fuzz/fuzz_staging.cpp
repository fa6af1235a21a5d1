// Staging of an arbitrary archive as the update of the application "core", and the steps and
// the rollback of what it plans, in a sample installation on a tmpfs where there is one. The
// oracle: staging, accepted or refused, changes nothing outside its staging directory; the steps
// taken change nothing but their targets, each as its step says; a rollback from the plan as its
// journal reads it leaves the tree as it was byte for byte, mode for mode and link for link, and
// a second rollback changes nothing. The installation's own run is left out: its lock, its
// signature check and two syncs of the file system per run would make each input cost
// milliseconds.
#include "ArchiveMutator.h"
#include "DirectoryState.h"
#include "FuzzDirectory.h"
#include "FuzzExpect.h"

#include "ArchiveFile.h"
#include "InstallPlan.h"
#include "PackageFiles.h"
#include "StagingArea.h"
#include "Transaction.h"
#include "Update.h"
#include "VeskUpdatePackage.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QTemporaryDir>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <memory>

namespace {

// Below the fuzz directory: the installation root and a directory beside it that no package
// may reach, and the downloaded archive. A name that climbs out of the staging directory by up
// to five levels still lands in the fuzz directory, where the oracle sees it.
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

bool writeFile(const QByteArray &path, const QByteArray &content, mode_t mode)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, content.constData(), size_t(content.size())) == content.size();
    return ::close(fd) == 0 && written && ::chmod(path.constData(), mode) == 0;
}

bool makeDirectory(const QByteArray &path, mode_t mode)
{
    return ::mkdir(path.constData(), mode) == 0 && ::chmod(path.constData(), mode) == 0;
}

// The installation as an update finds it: files of several modes, sub-directories, links to a
// file, to nothing, to themselves, to a directory inside the root, to the run's staging
// directory and to a directory outside the root.
bool writeInstallation(const QByteArray &top)
{
    const QByteArray root = top + '/' + Root;
    const QByteArray outside = top + "/tree/outside";
    return makeDirectory(top + "/tree", 0755) && makeDirectory(root, 0755) &&
           makeDirectory(outside, 0755) && makeDirectory(top + '/' + Download, 0755) &&
           writeFile(outside + "/secret", "secret", 0600) &&
           writeFile(root + "/vesk", "#!/bin/sh\n", 0755) && makeDirectory(root + "/lib", 0755) &&
           writeFile(root + "/lib/libvesk.so", "core 1.0", 0644) &&
           writeFile(root + "/lib/libold.so", "old", 0600) &&
           ::symlink("libvesk.so", (root + "/lib/link.so").constData()) == 0 &&
           ::symlink("missing", (root + "/lib/dangling").constData()) == 0 &&
           ::symlink("loop", (root + "/lib/loop").constData()) == 0 &&
           ::symlink("lib", (root + "/lib64").constData()) == 0 &&
           ::symlink("../outside", (root + "/outlink").constData()) == 0 &&
           ::symlink(".vesk-update", (root + "/stage").constData()) == 0 &&
           makeDirectory(root + "/icons", 0755) && makeDirectory(root + "/icons/big", 0700) &&
           writeFile(root + "/icons/big/chat.png", "\x89PNG", 0644) &&
           writeFile(root + "/caf\xc3\xa9.txt", "caf\xc3\xa9", 0444) &&
           makeDirectory(root + "/share", 0755);
}

DirectoryState::Entries currentState()
{
    return DirectoryState::of(sample.top, {Staging, Download});
}

void expectUnchanged(const char *expectation)
{
    const QList<QByteArray> changed = DirectoryState::changed(sample.before, currentState());
    for (const QByteArray &path : changed)
        std::fprintf(stderr, "changed: %s\n", path.constData());
    fuzzExpect(changed.isEmpty(), expectation);
}

int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return ::remove(path);
}

void removeStaging()
{
    ::nftw(QFile::encodeName(sample.staging).constData(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// The path that a step changes, as the step finds it: its directory as the links on the way
// lead, the last name itself, which steps never follow. It lies in the root, outside the run's
// staging directory.
QString changedPath(const PlanStep &step)
{
    const QFileInfo info(step.target);
    const QString path =
        PackageFiles::resolveExisting(info.absolutePath()) + QLatin1Char('/') + info.fileName();
    fuzzExpect(PackageFiles::isWithin(path, sample.root) &&
                   !PackageFiles::isWithin(path, sample.staging) && path != sample.root,
               "every step changes a path in the root, outside its staging directory");
    return path;
}

bool shows(const PlanStep &step, const QString &path)
{
    const PackageFiles::Identity now = PackageFiles::identity(path);
    switch (step.kind) {
    case PlanStep::Kind::MakeDirectory:
        return now.exists && now.isDirectory;
    case PlanStep::Kind::Create:
    case PlanStep::Kind::Replace:
        return now.exists && now.device == step.device && now.inode == step.inode;
    case PlanStep::Kind::Remove:
        return !now.exists;
    }
    return false;
}

// changed: the step taken last on each path.
void expectTakenSteps(const QHash<QString, const PlanStep *> &changed)
{
    QSet<QByteArray> allowed;
    for (auto it = changed.cbegin(); it != changed.cend(); ++it) {
        fuzzExpect(shows(*it.value(), it.key()), "each step taken leaves its path as it says");
        allowed.insert(QFile::encodeName(it.key()).mid(sample.top.size() + 1));
    }
    const QList<QByteArray> paths = DirectoryState::changed(sample.before, currentState());
    for (const QByteArray &path : paths) {
        if (!allowed.contains(path))
            std::fprintf(stderr, "changed, not a target: %s\n", path.constData());
        fuzzExpect(allowed.contains(path), "the steps change nothing but their targets");
    }
}

void expectRollBack(const InstallPlan &plan)
{
    InstallPlan journal;
    fuzzExpect(journal.read(plan.text()) && journal.text() == plan.text(),
               "the plan reads back from its journal");
    fuzzExpect(Transaction(journal, sample.staging).rollBack(1, {}).isEmpty(),
               "a rollback puts everything back");
    expectUnchanged("after a rollback the tree is as it was");
    fuzzExpect(Transaction(journal, sample.staging).rollBack(1, {}).isEmpty(),
               "a second rollback succeeds");
    expectUnchanged("a second rollback changes nothing");
}

// A run may end after any step: where the input says, or after all of them.
int stepsToTake(const QByteArray &archive, int steps)
{
    const uLong hash =
        crc32(0, reinterpret_cast<const Bytef *>(archive.constData()), uInt(archive.size()));
    return hash % 2 == 0 ? steps : int((hash / 2) % uLong(steps + 1));
}

void install(const VeskUpdatePackage &package, const QByteArray &archive)
{
    InstallPlan plan;
    if (plan.add(0, package.changes(), sample.staging)) {
        expectUnchanged("a plan that fails changes nothing");
        return;
    }
    const QList<PlanStep> &steps = plan.steps();
    const int stop = stepsToTake(archive, int(steps.size()));
    QHash<QString, const PlanStep *> changed;
    for (int i = 0; i < stop; ++i) {
        const QString path = changedPath(steps.at(i));
        if (steps.at(i).apply())
            break;
        changed.insert(path, &steps.at(i));
    }
    expectTakenSteps(changed);
    expectRollBack(plan);
}

bool writeArchive(const QByteArray &archive)
{
    const QByteArray path = QFile::encodeName(sample.archive);
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, archive.constData(), size_t(archive.size())) == archive.size();
    return ::close(fd) == 0 && written;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    sample.dir = FuzzDirectory::make(QStringLiteral("staging"));
    fuzzExpect(sample.dir->isValid(), "the fuzz directory is made");
    const QString top = QFileInfo(sample.dir->path()).canonicalFilePath();
    sample.top = QFile::encodeName(top);
    fuzzExpect(writeInstallation(sample.top), "the sample installation is written");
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
    const ArchiveFile opened = ArchiveFile::open(sample.archive);
    const PackageFailure refusal =
        package.stage(opened, sample.staging + QLatin1String("/0-core"), sample.staging);
    expectUnchanged("staging changes nothing outside its staging directory");
    if (!refusal)
        install(package, archive);
    removeStaging();
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t maxSize,
                                          unsigned int seed)
{
    return ArchiveMutator::mutate(data, size, maxSize, seed);
}
