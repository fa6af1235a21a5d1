/*
 * Checks a catalogue directory the way the server reads it, and adds checks that the server itself
 * does not make. run() lists and reads entries through Catalogue's own entryNames() and
 * readEntry(), and reports those left out. When asked, it follows each read entry's link into the
 * packages directory and verifies its signature. Last, it compares every pair of read entries for
 * two of one component and version. All findings go into one list of lines, and the entry count
 * covers the entries that were read.
 */
#include "CatalogueCheck.h"

#include "Catalogue.h"
#include "PackageLocation.h"
#include "VersionNumber.h"

#include "Blake2bHash.h"
#include "PackageSignature.h"
#include "TrustedKeys.h"

#include <QFile>

#include <cerrno>
#include <cstring>

namespace {

// Pairs an entry with the file it came from, so that problems can name the file.
struct ReadEntry
{
    QString file;
    Catalogue::Entry entry;

    QString version() const { return entry.fields.value(QStringLiteral("version")); }
    bool sameComponent(const ReadEntry &other) const
    {
        return entry.project == other.entry.project && entry.name == other.entry.name &&
               entry.type == other.entry.type;
    }
};

// Whether the package verifies as the updater verifies it, with these keys.
QString signatureProblem(const ReadEntry &read, const QString &package, const TrustedKeys &keys)
{
    const QString signaturePath = package + QLatin1String(".minisig");
    QFile signatureFile(signaturePath);
    // A package without a readable .minisig beside it is reported as unsigned.
    if (!signatureFile.open(QIODevice::ReadOnly))
        return QStringLiteral("%1 is missing: the package is not signed").arg(signaturePath);
    QString error;
    const QByteArray hash = Blake2bHash::ofFile(package, &error);
    // An empty hash means the package could not be hashed; error then says why.
    if (hash.isEmpty())
        return error;
    const Catalogue::Entry &e = read.entry;
    // One byte past MaxFileSize is read, so a longer signature file does not arrive cut to the
    // limit. The trusted comment is built from the entry's component and version.
    const PackageFailure failure = PackageSignature::verify(
        hash, signatureFile.read(PackageSignature::MaxFileSize + 1), keys,
        PackageSignature::trustedComment(e.project, e.name, e.type, read.version()));
    return failure ? QStringLiteral("%1: %2").arg(signaturePath, failure.message()) : QString();
}

// What the updater would meet following the entry's link.
QString packageProblem(const ReadEntry &read, const QString &packagesDir, const TrustedKeys *keys)
{
    const QString link = read.entry.fields.value(QStringLiteral("link"));
    if (link.isEmpty())
        return QStringLiteral("no link: the updater would have nothing to download");
    // Without a packages directory only the presence of a link is checked.
    if (packagesDir.isEmpty())
        return QString();
    const QString package = PackageLocation::find(link, packagesDir);
    if (package.isEmpty())
        return QStringLiteral("%1 is not in %2").arg(link, packagesDir);
    return keys ? signatureProblem(read, package, *keys) : QString();
}

// The server offers one of two entries of a version, which one depending on their names.
void reportTwins(const QList<ReadEntry> &entries, QStringList &problems)
{
    // Each pair is compared once, so three entries of one version give three lines.
    for (qsizetype i = 0; i < entries.size(); ++i) {
        for (qsizetype j = i + 1; j < entries.size(); ++j) {
            const ReadEntry &a = entries.at(i);
            const ReadEntry &b = entries.at(j);
            if (a.sameComponent(b) && VersionNumber::compare(a.version(), b.version()) == 0)
                problems << QStringLiteral("%1 and %2: two entries of %3 %4 %5 %6")
                                .arg(a.file, b.file, a.entry.project, a.entry.name, a.entry.type,
                                     a.version());
        }
    }
}

} // namespace

CatalogueCheck::Report CatalogueCheck::run(const QString &catalogueDir, const QString &packagesDir,
                                           const TrustedKeys *keys)
{
    Report report;
    QStringList files;
    if (!Catalogue::entryNames(catalogueDir, files)) {
        report.problems << QStringLiteral("%1: cannot read the directory: %2")
                               .arg(catalogueDir, QString::fromLocal8Bit(std::strerror(errno)));
        return report;
    }
    QList<ReadEntry> entries;
    for (const QString &file : std::as_const(files)) {
        ReadEntry read{file, {}};
        QString problem;
        if (Catalogue::readEntry(catalogueDir + QLatin1Char('/') + file, read.entry, problem) !=
            Catalogue::EntryRead::Read) {
            report.problems << QStringLiteral("%1: left out: %2").arg(file, problem);
            continue;
        }
        problem = packageProblem(read, packagesDir, keys);
        if (!problem.isEmpty())
            report.problems << QStringLiteral("%1: %2").arg(file, problem);
        // An entry with a package problem is still kept and counted, since readEntry() accepted
        // it.
        entries.append(read);
    }
    report.entries = int(entries.size());
    reportTwins(entries, report.problems);
    return report;
}
