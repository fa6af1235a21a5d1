/*
 * Carries out publish, publishSigned and withdraw on a packages directory and the catalogue
 * directory beside it. publish runs every check and reads every delta base first. It then writes
 * each file under a partial name and renames it, recording each created path in written. The
 * catalogue entry is added last; if it or any earlier write fails, takeBack removes what was
 * recorded, newest first. publishSigned verifies the signatures of a waiting package and of its
 * deltas before it adds the live entry and removes the waiting one. withdraw moves an entry to the
 * withdrawn place and reports the newest live version left. made keeps the deltas of the last
 * publish for deltas().
 */
#include "Publisher.h"

#include "DeltaMaker.h"
#include "DurableFile.h"

#include "package/Blake2bHash.h"
#include "package/PackageSignature.h"
#include "query/VersionNumber.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

using Place = CatalogueDirectory::Place;

// Words for a place, used in error messages; a value outside the three gives an empty string.
QString whereItIs(Place place)
{
    switch (place) {
    case Place::Live:
        return QStringLiteral("published");
    case Place::Unsigned:
        return QStringLiteral("waiting for its signature");
    case Place::Withdrawn:
        return QStringLiteral("withdrawn");
    }
    return QString();
}

// Takes away what a publication that failed half-way wrote, newest first.
void takeBack(const QStringList &written)
{
    // Going newest first removes the files before the directories created to hold them, and rmdir
    // only removes a directory once it is empty.
    for (auto it = written.crbegin(); it != written.crend(); ++it) {
        if (QFileInfo(*it).isDir())
            QDir().rmdir(*it);
        else
            QFile::remove(*it);
    }
}

bool isValidVersion(const QString &version, QString &error)
{
    if (VersionNumber::isValid(version))
        return true;
    error = QStringLiteral("\"%1\" is not a version").arg(version);
    return false;
}

// The signature beside archive proves it with one of the keys and names it by comment.
bool verifies(const QString &archive, const QString &comment, const TrustedKeys &keys,
              QString &error)
{
    const QString signaturePath = archive + QLatin1String(".minisig");
    const QByteArray hash = Blake2bHash::ofFile(archive, &error);
    if (hash.isEmpty())
        return false;
    QFile signature(signaturePath);
    signature.open(QIODevice::ReadOnly);
    // Reading one byte past the limit lets verify tell a signature file that is too long from one
    // exactly at the limit.
    const PackageFailure failure = PackageSignature::verify(
        hash, signature.read(PackageSignature::MaxFileSize + 1), keys, comment);
    // A PackageFailure tests true when the verification failed.
    if (failure)
        error = QStringLiteral("%1: %2").arg(signaturePath, failure.message());
    return !failure;
}

// An archive written under its partial name, and its signature when there is one, each given
// its own name; what has its name is added to written.
bool putPairInPlace(const QString &archive, bool withSignature, QStringList &written,
                    QString &error)
{
    const QString signature = archive + QLatin1String(".minisig");
    // The archive takes its name first. If the signature rename then fails, the archive is already
    // in written, so takeBack removes it.
    if (!DurableFile::putInPlace(DurableFile::partialName(archive), archive, error))
        return false;
    written << archive;
    if (!withSignature)
        return true;
    if (!DurableFile::putInPlace(DurableFile::partialName(signature), signature, error))
        return false;
    written << signature;
    return true;
}

} // namespace

Publisher::Publisher(const QString &packagesDir, const QString &catalogueDir)
    : packagesDir(packagesDir), catalogueDir(catalogueDir)
{
}

Publisher::~Publisher() = default;

QString Publisher::archivePath(const QString &name, const QString &version) const
{
    return packagesDir + QLatin1Char('/') + PackageMaker::packagePath(name, version);
}

QString Publisher::deltaPath(const QString &name, const QString &version, const QString &base) const
{
    return packagesDir + QLatin1Char('/') + PackageMaker::deltaPath(name, version, base);
}

bool Publisher::publish(PackageMaker::Recipe recipe, QString &error)
{
    // Cleared first, so deltas() reports only this call, even when it is refused.
    made.clear();
    CatalogueDirectory catalogue(catalogueDir);
    // Each DeltaMaker holds a base read by readBases until writeDelta uses it.
    std::vector<std::unique_ptr<DeltaMaker>> makers;
    // The order matters: check fills add and validates the version before the catalogue
    // comparisons use them, and readBases reads bases before anything is written.
    if (!PackageMaker::check(recipe, error) || !catalogue.read(error) ||
        !isNewest(catalogue, recipe, error) || !signsAsBefore(catalogue, recipe, error) ||
        !isUnused(catalogue, recipe, error) || !readBases(recipe, makers, error))
        return false;
    QStringList written;
    const PublishedUpdates::Entry entry = PackageMaker::catalogueEntry(recipe);
    bool done = writePackage(recipe, written, error);
    // The && stops at the first failure; later deltas are then neither built nor recorded.
    for (const auto &maker : makers)
        done = done && writeDelta(recipe, *maker, written, error);
    // A recipe built for signing later goes to the unsigned place, where publishSigned looks for
    // it.
    if (done && catalogue.add(recipe.forSigningLater ? Place::Unsigned : Place::Live, entry, error))
        return true;
    // Every recorded file goes, and made is emptied, so deltas() lists nothing for a failed
    // publish.
    takeBack(written);
    made.clear();
    return false;
}

// Every base an older version whose package is here, read before anything is written.
bool Publisher::readBases(const PackageMaker::Recipe &recipe,
                          std::vector<std::unique_ptr<DeltaMaker>> &makers, QString &error) const
{
    // The share is checked only when deltas are asked for; for example, 0 or 150 is refused.
    if (!recipe.deltaFrom.isEmpty() && (recipe.deltaShare < 1 || recipe.deltaShare > 100)) {
        error = QStringLiteral("the share a delta must stay below is a percentage from 1 to 100, "
                               "not %1")
                    .arg(recipe.deltaShare);
        return false;
    }
    QStringList bases = recipe.deltaFrom;
    // A base named twice gives a single delta.
    bases.removeDuplicates();
    for (const QString &base : std::as_const(bases)) {
        if (!VersionNumber::isValid(base)) {
            error = QStringLiteral("no delta from \"%1\": it is not a version").arg(base);
            return false;
        }
        // The base must be strictly older: a delta from 1.2 to 1.2, or from 1.3 to 1.2, is
        // refused.
        if (VersionNumber::compare(base, recipe.version) >= 0) {
            error = QStringLiteral("no delta from %1: it is not older than %2")
                        .arg(base, recipe.version);
            return false;
        }
        const QString archive = deltaPath(recipe.name, recipe.version, base);
        for (const QString &path : {archive, archive + QLatin1String(".minisig")}) {
            if (QFileInfo::exists(path)) {
                error = QStringLiteral("%1 exists already: a published file is never replaced")
                            .arg(path);
                return false;
            }
        }
        makers.push_back(std::make_unique<DeltaMaker>(recipe, base));
        // The base's whole package must already be in the packages directory; if it cannot be
        // read, publishing stops before any write.
        if (!makers.back()->readBase(archivePath(recipe.name, base), error))
            return false;
    }
    return true;
}

// A delta is written and signed like the package, and kept only when it is small enough to be
// worth it; otherwise nothing of it stays.
bool Publisher::writeDelta(const PackageMaker::Recipe &recipe, DeltaMaker &maker,
                           QStringList &written, QString &error)
{
    const QString archive = deltaPath(recipe.name, recipe.version, maker.base());
    const QString signature = archive + QLatin1String(".minisig");
    const QString partialArchive = DurableFile::partialName(archive);
    const QString partialSignature = DurableFile::partialName(signature);
    // Marks where this delta's records begin, so a dropped delta takes back only its own files.
    const qsizetype before = written.size();
    if (!DurableFile::makePath(QFileInfo(archive).path(), written, error))
        return false;
    // The partial names are recorded before building, so a failed build leaves nothing behind
    // after takeBack.
    written << partialArchive << partialSignature;
    if (!maker.build(partialArchive, partialSignature, error))
        return false;
    // wholeSize is the size of the whole package, already in place because publish runs
    // writePackage before any delta.
    Delta delta{maker.base(), archive, QFileInfo(partialArchive).size(),
                QFileInfo(archivePath(recipe.name, recipe.version)).size()};
    // Compared without division: with share 60 and a whole package of 100 bytes, a 50-byte delta
    // (5000 < 6000) is kept, and a 60-byte one (6000 < 6000 fails) is dropped.
    delta.kept = delta.size * 100 < delta.wholeSize * recipe.deltaShare;
    made.append(delta);
    if (!delta.kept) {
        // A dropped delta is not a failure: its files and the directory made for it are removed,
        // its records are cut from written, and made still lists it as not kept.
        takeBack(written.mid(before));
        written.resize(before);
        return true;
    }
    return putPairInPlace(archive, bool(recipe.signingKey), written, error);
}

bool Publisher::isNewest(const CatalogueDirectory &catalogue, const PackageMaker::Recipe &recipe,
                         QString &error) const
{
    const CatalogueDirectory::Entry *newest =
        catalogue.newest(recipe.project, recipe.name, recipe.type);
    // With no entry for the component, any valid version is the first one.
    if (!newest || VersionNumber::compare(recipe.version, newest->version()) > 0)
        return true;
    error = QStringLiteral("%1 %2 is not newer than %3, %4 in %5")
                .arg(recipe.name, recipe.version, newest->version(), whereItIs(newest->place),
                     catalogue.path(*newest));
    // Clients that installed it keep it: only a newer version reaches them.
    if (newest->place == Place::Withdrawn)
        error += QLatin1String("; a withdrawn version is not published again, the repair is a "
                               "newer version");
    return false;
}

bool Publisher::signsAsBefore(const CatalogueDirectory &catalogue,
                              const PackageMaker::Recipe &recipe, QString &error) const
{
    // A key now or signing later both give a signed package in the end, so only an unsigned build
    // is checked.
    if (recipe.signingKey || recipe.forSigningLater)
        return true;
    const CatalogueDirectory::Entry *signedOne = catalogue.signedEntry(recipe.project, packagesDir);
    if (!signedOne)
        return true;
    error = QStringLiteral("the packages of %1 are signed (%2): sign this one with --sign, or "
                           "build it for signing later with --unsigned")
                .arg(recipe.project, catalogue.path(*signedOne));
    return false;
}

bool Publisher::isUnused(const CatalogueDirectory &catalogue, const PackageMaker::Recipe &recipe,
                         QString &error) const
{
    const QString archive = archivePath(recipe.name, recipe.version);
    const QString entryName =
        CatalogueDirectory::fileName(recipe.project, recipe.name, recipe.type, recipe.version);
    // The version's archive, its signature and its entry in any of the three places must all be
    // absent, so publishing never overwrites.
    for (const QString &path :
         {archive, archive + QLatin1String(".minisig"), catalogue.path(Place::Live, entryName),
          catalogue.path(Place::Unsigned, entryName),
          catalogue.path(Place::Withdrawn, entryName)}) {
        if (QFileInfo::exists(path)) {
            error =
                QStringLiteral("%1 exists already: a published file is never replaced").arg(path);
            return false;
        }
    }
    return true;
}

// The archive and its signature, each complete on disk under its partial name before it gets
// its own, so that the pair is whole before any entry points at it.
bool Publisher::writePackage(const PackageMaker::Recipe &recipe, QStringList &written,
                             QString &error) const
{
    const QString archive = archivePath(recipe.name, recipe.version);
    const QString signature = archive + QLatin1String(".minisig");
    const QString partialArchive = DurableFile::partialName(archive);
    const QString partialSignature = DurableFile::partialName(signature);
    if (!DurableFile::makePath(QFileInfo(archive).path(), written, error))
        return false;
    // The partial names are recorded before build, so a failed build or rename is taken back.
    written << partialArchive << partialSignature;
    return PackageMaker::build(recipe, partialArchive, partialSignature, error) &&
           putPairInPlace(archive, bool(recipe.signingKey), written, error);
}

const CatalogueDirectory::Entry *Publisher::find(const CatalogueDirectory &catalogue,
                                                 const Version &version, const QList<Place> &places,
                                                 QString &error)
{
    QList<const CatalogueDirectory::Entry *> found;
    for (const CatalogueDirectory::Entry &entry : catalogue.entries()) {
        const PublishedUpdates::Entry &c = entry.content;
        // An empty type matches any type. Versions are compared with VersionNumber, not as plain
        // strings.
        if (places.contains(entry.place) && c.project == version.project &&
            c.name == version.name && (version.type.isEmpty() || c.type == version.type) &&
            VersionNumber::compare(entry.version(), version.version) == 0)
            found << &entry;
    }
    // More than one match means the same name and version exist under different types, so the
    // caller must name the type.
    if (found.size() > 1) {
        error = QStringLiteral("%1 and %2 are both %3 %4: say which with --type")
                    .arg(catalogue.path(*found.at(0)), catalogue.path(*found.at(1)), version.name,
                         version.version);
        return nullptr;
    }
    // The message names only the first place searched.
    if (found.isEmpty())
        error = QStringLiteral("%1 %2 of %3 is not %4 in %5")
                    .arg(version.name, version.version, version.project, whereItIs(places.first()),
                         catalogue.path(places.first()));
    // value(0) gives a null pointer when nothing matched, with error already set.
    return found.value(0);
}

bool Publisher::publishSigned(const Version &version, const TrustedKeys &keys, QString &error)
{
    CatalogueDirectory catalogue(catalogueDir);
    if (!isValidVersion(version.version, error) || !catalogue.read(error))
        return false;
    const CatalogueDirectory::Entry *waiting = find(catalogue, version, {Place::Unsigned}, error);
    if (!waiting)
        return false;
    const PublishedUpdates::Entry &c = waiting->content;
    // The whole package's trusted comment carries no base, unlike its deltas'.
    if (!verifies(archivePath(c.name, waiting->version()),
                  PackageSignature::trustedComment(c.project, c.name, c.type, waiting->version()),
                  keys, error) ||
        !deltasSigned(*waiting, keys, error))
        return false;
    // A copy of the waiting entry, marked signed, becomes the live one.
    PublishedUpdates::Entry live = c;
    live.fields.insert(QStringLiteral("signed"), QStringLiteral("true"));
    // The live entry is written before the waiting one is removed.
    return catalogue.add(Place::Live, live, error) &&
           DurableFile::remove(catalogue.path(*waiting), error);
}

// Every delta package beside the package, each signed for its base.
bool Publisher::deltasSigned(const CatalogueDirectory::Entry &entry, const TrustedKeys &keys,
                             QString &error) const
{
    const PublishedUpdates::Entry &c = entry.content;
    const QDir versionDir(QFileInfo(archivePath(c.name, entry.version())).path());
    // Each delta lives in a from-<base> directory beside the package, sorted by name.
    const QStringList bases = versionDir.entryList({QStringLiteral("from-*")},
                                                   QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &dir : bases) {
        // Strips "from-", which is five characters: "from-1.1" gives base "1.1".
        const QString base = dir.mid(5);
        const QString archive = deltaPath(c.name, entry.version(), base);
        // A from- directory without an archive is skipped; only delta archives that exist must
        // verify.
        if (QFileInfo::exists(archive) &&
            !verifies(
                archive,
                PackageSignature::trustedComment(c.project, c.name, c.type, entry.version(), base),
                keys, error))
            return false;
    }
    return true;
}

bool Publisher::withdraw(const Version &version, QString &offered, QString &error)
{
    CatalogueDirectory catalogue(catalogueDir);
    if (!isValidVersion(version.version, error) || !catalogue.read(error))
        return false;
    const CatalogueDirectory::Entry *entry =
        find(catalogue, version, {Place::Live, Place::Unsigned}, error);
    if (!entry) {
        // A second search tells "already withdrawn" apart from "never published"; its own error is
        // discarded.
        QString ignored;
        if (const CatalogueDirectory::Entry *gone =
                find(catalogue, version, {Place::Withdrawn}, ignored))
            error = QStringLiteral("%1 %2 is withdrawn already: %3")
                        .arg(version.name, version.version, catalogue.path(*gone));
        return false;
    }
    if (!catalogue.move(*entry, Place::Withdrawn, error))
        return false;
    offered.clear();
    // offered ends as the highest live version of the same project, name and type, other than the
    // one just moved, or stays empty when none is left.
    for (const CatalogueDirectory::Entry &other : catalogue.entries()) {
        if (other.place == Place::Live && &other != entry &&
            other.isOf(entry->content.project, entry->content.name, entry->content.type) &&
            (offered.isEmpty() || VersionNumber::compare(other.version(), offered) > 0))
            offered = other.version();
    }
    return true;
}
