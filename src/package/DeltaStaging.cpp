/*
 * Checks and stages single files of a delta package. openRegular opens installed files and
 * patches, refusing links, files that are not regular, and files over a size limit. readFile then
 * loads a whole file for patching, while hashFile hashes a kept file in 256 KiB pieces and can
 * copy it on the way. keep and patch compare BLAKE2b hashes with the hexadecimal ones a manifest
 * gives, and failureOf maps each read outcome to a PackageFailure. Write errors on the staged
 * output become cannotCreate failures that remove the partial file.
 */
#include "DeltaStaging.h"

#include "Blake2bHash.h"
#include "DeltaPatch.h"
#include "PackageFiles.h"

#include <QFile>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// %1 is always the target; Unreadable and BrokenPatch add the reason as %2. QT_TRANSLATE_NOOP only
// marks the texts for translation.
const char Missing[] = QT_TRANSLATE_NOOP(
    "translation", "The delta package patches %1, which is missing or not a regular file.");
const char TooLarge[] = QT_TRANSLATE_NOOP(
    "translation", "The delta package patches %1, which is too large to be patched.");
const char Unreadable[] =
    QT_TRANSLATE_NOOP("translation", "The delta package patches %1, which cannot be read (%2).");
const char OtherFile[] = QT_TRANSLATE_NOOP(
    "translation", "The installed file %1 is not the one the delta package was made from.");
const char NoHash[] =
    QT_TRANSLATE_NOOP("translation", "The delta package names no valid hash for %1.");
const char BrokenPatch[] = QT_TRANSLATE_NOOP(
    "translation", "The patch of %1 in the delta package cannot be applied (%2).");
const char OtherResult[] = QT_TRANSLATE_NOOP(
    "translation", "The patch of %1 does not give the file the delta package names.");

// Missing covers an absent file, a link, a path through a non-directory and a file that is not
// regular; TooLarge means over the caller's limit; Failed is any other error.
enum class Reading { Read, Missing, TooLarge, Failed };

// A regular file, never through a link and never blocking on a FIFO or a device; -1 with the
// outcome otherwise.
int openRegular(const QString &path, qint64 maxSize, qint64 &size, Reading &reading,
                QString &reason)
{
    // O_NOFOLLOW turns a link into ELOOP, which is counted as Missing. O_NONBLOCK lets a FIFO open
    // without waiting for a writer, after which fstat rejects it.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        reason = QString::fromLocal8Bit(std::strerror(errno));
        reading = errno == ENOENT || errno == ELOOP || errno == ENOTDIR ? Reading::Missing
                                                                        : Reading::Failed;
        return -1;
    }
    struct stat status;
    reading = Reading::Read;
    // fstat judges the open descriptor, so the checks concern the very file that is read. A
    // maxSize of -1 sets no limit, and only a failed open fills reason.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        reading = Reading::Missing;
    else if (maxSize >= 0 && status.st_size > maxSize)
        reading = Reading::TooLarge;
    if (reading != Reading::Read) {
        ::close(fd);
        return -1;
    }
    size = qint64(status.st_size);
    return fd;
}

// Reads up to size bytes; fewer only at the end of the file.
qint64 readSome(int fd, char *data, qint64 size, QString &reason)
{
    qint64 done = 0;
    while (done < size) {
        // The descriptor is read once from its start, so plain read follows its own offset; EINTR
        // is retried.
        const ssize_t count = ::read(fd, data + done, size_t(size - done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            reason = QString::fromLocal8Bit(std::strerror(errno));
            return -1;
        }
        if (count == 0)
            break;
        done += count;
    }
    return done;
}

Reading readFile(const QString &path, qint64 maxSize, QByteArray &data, QString &reason)
{
    qint64 size = 0;
    Reading reading;
    const int fd = openRegular(path, maxSize, size, reading, reason);
    if (fd < 0)
        return reading;
    // The buffer is sized from fstat. Example: a file of 5000 bytes that has only 4000 when read
    // gives 4000, not size, and fails; if the file grew instead, only the first size bytes are
    // read.
    data = QByteArray(qsizetype(size), Qt::Uninitialized);
    const qint64 read = readSome(fd, data.data(), size, reason);
    ::close(fd);
    if (read == size)
        return Reading::Read;
    // A file that shrinks while it is read is not the one whose size was taken.
    if (read >= 0)
        reason = QStringLiteral("the file changed while it was read");
    // Failed never comes with partial content.
    data.clear();
    return Reading::Failed;
}

// The hash of a file of any size, read in pieces, each also written to copy when it is open.
Reading hashFile(const QString &path, QByteArray &hash, QString &reason, QFile &copy)
{
    qint64 size = 0;
    Reading reading;
    const int fd = openRegular(path, -1, size, reading, reason);
    if (fd < 0)
        return reading;
    Blake2bHash hasher;
    QByteArray buffer(256 * 1024, Qt::Uninitialized);
    qint64 count;
    // A failed write to copy breaks the loop with count still positive, so Read is returned; keep
    // finds the failure through copy.error().
    while ((count = readSome(fd, buffer.data(), buffer.size(), reason)) > 0) {
        hasher.add(buffer.constData(), count);
        if (copy.isOpen() && !PackageFiles::writeAll(copy, buffer.constData(), count))
            break;
    }
    ::close(fd);
    if (count < 0)
        return Reading::Failed;
    hash = hasher.result();
    return Reading::Read;
}

PackageFailure writeFailure(QFile &file)
{
    // The error text is taken before remove(), which would replace it, and the partial file is
    // removed so that no half-written output stays staged.
    const QString error = file.errorString();
    file.remove();
    return PackageFailure::cannotCreate(file.fileName(), error);
}

PackageFailure failureOf(Reading reading, const QString &target, const QString &reason)
{
    switch (reading) {
    case Reading::Read:
        return {};
    case Reading::Missing:
        return PackageFailure::deltaUnusable(Missing, {target});
    case Reading::TooLarge:
        return PackageFailure::deltaUnusable(TooLarge, {target});
    case Reading::Failed:
        // Failed falls out of the switch, so the reason from the read joins its message.
        break;
    }
    return PackageFailure::deltaUnusable(Unreadable, {target, reason});
}

QByteArray hashOf(const QByteArray &data)
{
    Blake2bHash hash;
    hash.add(data);
    return hash.result();
}

} // namespace

QByteArray DeltaStaging::hashFromText(const QString &text)
{
    // Example: 128 hexadecimal digits give 64 bytes, while 127 characters, or a 'g' among 128,
    // give an empty array. A non-ASCII character is passed to isxdigit as 0, which keeps the
    // argument in range and fails the check.
    if (text.size() != 2 * Blake2bHash::Size)
        return {};
    for (const QChar c : text) {
        if (!std::isxdigit(c.unicode() < 0x80 ? c.unicode() : 0))
            return {};
    }
    return QByteArray::fromHex(text.toLatin1());
}

PackageFailure DeltaStaging::keep(const QString &target, const QString &hash, const QString &output)
{
    const QByteArray expected = hashFromText(hash);
    if (expected.isEmpty())
        return PackageFailure::deltaUnusable(NoHash, {target});
    QFile copy(output);
    // Without an output the QFile stays closed and hashFile only hashes; NewOnly refuses an output
    // that already exists.
    if (!output.isEmpty() && !copy.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return PackageFailure::cannotCreate(output, copy.errorString());
    QByteArray installed;
    QString reason;
    const Reading reading = hashFile(target, installed, reason, copy);
    // QFile buffers its writes, so a late write error shows only at flush; on any write error the
    // copy is removed.
    if (copy.isOpen() && (copy.error() != QFileDevice::NoError || !copy.flush()))
        return writeFailure(copy);
    PackageFailure failure = failureOf(reading, target, reason);
    if (!failure && installed != expected)
        failure = PackageFailure::deltaUnusable(OtherFile, {target});
    // A copy written from a file with the wrong hash, or from a failed read, is removed.
    if (failure && copy.isOpen())
        copy.remove();
    return failure;
}

PackageFailure DeltaStaging::patch(const QString &target, const QString &patchFile,
                                   const QString &baseHash, const QString &hash,
                                   const QString &output)
{
    // Both hashes are checked before any file is read.
    const QByteArray expectedBase = hashFromText(baseHash);
    const QByteArray expected = hashFromText(hash);
    if (expectedBase.isEmpty() || expected.isEmpty())
        return PackageFailure::deltaUnusable(NoHash, {target});
    QByteArray base;
    QString reason;
    // The target is read whole, up to MaxFileSize, and its hash is compared before the patch is
    // read, so an installed file that differs fails early.
    const Reading reading = readFile(target, DeltaPatch::MaxFileSize, base, reason);
    if (PackageFailure failure = failureOf(reading, target, reason))
        return failure;
    if (hashOf(base) != expectedBase)
        return PackageFailure::deltaUnusable(OtherFile, {target});
    QByteArray patch;
    // openRegular leaves reason empty when the patch is over MaxPatchSize, so an empty reason is
    // reported as too large.
    if (readFile(patchFile, DeltaPatch::MaxPatchSize, patch, reason) != Reading::Read)
        return PackageFailure::deltaUnusable(
            BrokenPatch, {target, reason.isEmpty() ? QStringLiteral("too large") : reason});
    QByteArray result;
    const bool applied = DeltaPatch::apply(base, patch, result, &reason);
    // The result alone is held while it is checked and written.
    base = QByteArray();
    patch = QByteArray();
    if (!applied)
        return PackageFailure::deltaUnusable(BrokenPatch, {target, reason});
    // The result's hash is what shows that base and patch gave the file the manifest names;
    // nothing is written until it matches.
    if (hashOf(result) != expected)
        return PackageFailure::deltaUnusable(OtherResult, {target});
    QFile file(output);
    // NewOnly refuses an output that is already there, so a file staged earlier is never
    // overwritten.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return PackageFailure::cannotCreate(output, file.errorString());
    if (!PackageFiles::writeAll(file, result.constData(), result.size()) || !file.flush())
        return writeFailure(file);
    return {};
}
