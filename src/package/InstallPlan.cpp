/*
 * Builds the ordered file steps of an install and writes them to, and reads them back from, the
 * line-based text of a journal. add() records each staging directory once and passes every change
 * to addChange(), which emits Remove, Create or Replace steps, preceded by makeParents()
 * MakeDirectory steps for missing parents. willExist holds how earlier planned steps leave each
 * path, and exists() checks it before the disk, so later changes see those effects. text() writes
 * a header, the staging lines, one line per step and an end line. read() takes back only text in
 * exactly that form and leaves willExist empty.
 */
#include "InstallPlan.h"

#include "PackageFiles.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include <cerrno>
#include <type_traits>

namespace {

const QByteArray Header = "vesk-update-journal 1";
const QByteArray End = "end";

const char *const KindNames[] = {"mkdir", "create", "replace", "remove"};

QByteArray encoded(const QString &path)
{
    // An empty path is written as "-" so that no field is empty and splitting on spaces keeps the
    // field count; spaces and newlines are escaped, '/' is not.
    return path.isEmpty() ? QByteArray("-") : QUrl::toPercentEncoding(path, "/");
}

QString decoded(const QByteArray &field)
{
    return field == "-" ? QString() : QUrl::fromPercentEncoding(field);
}

// Fields are read only in the one form the writer gives them: a journal that was damaged or
// edited is refused instead of being read as some other plan.
bool readPath(const QByteArray &field, QString &path)
{
    path = decoded(field);
    // A field counts only if it re-encodes to itself: "a%2Fb" decodes to "a/b", which encodes as
    // "a/b", so it is refused.
    return encoded(path) == field;
}

template <typename Number> bool readNumber(const QByteArray &field, Number &number)
{
    bool ok = false;
    if constexpr (std::is_signed_v<Number>)
        number = Number(field.toLongLong(&ok));
    else
        number = Number(field.toULongLong(&ok));
    // The same rule for numbers: "07" or "+7" parse as 7 but print back as "7", so they are
    // refused.
    return ok && QByteArray::number(number) == field;
}

bool parseStep(const QList<QByteArray> &fields, PlanStep &step)
{
    if (fields.size() != 8 || fields.at(0) != "step")
        return false;
    int kind = 0;
    // An unknown kind name leaves kind at 4, which the check below refuses.
    while (kind < 4 && fields.at(2) != KindNames[kind])
        ++kind;
    step.kind = PlanStep::Kind(kind);
    const bool fieldsRead =
        readNumber(fields.at(1), step.package) && readPath(fields.at(3), step.target) &&
        readPath(fields.at(4), step.staged) && readPath(fields.at(5), step.backup) &&
        readNumber(fields.at(6), step.device) && readNumber(fields.at(7), step.inode);
    const bool needsBackup =
        step.kind == PlanStep::Kind::Replace || step.kind == PlanStep::Kind::Remove;
    // Replace and Remove steps carry a backup, so theirs must be an absolute path; Create and
    // MakeDirectory may have "-".
    return fieldsRead && kind < 4 && step.package >= 0 && QDir::isAbsolutePath(step.target) &&
           (!needsBackup || QDir::isAbsolutePath(step.backup));
}

} // namespace

PackageFailure InstallPlan::add(int package, const QList<FileChange> &changes,
                                const QString &stagingDir)
{
    if (!staging.contains(stagingDir))
        staging.append(stagingDir);
    for (const FileChange &change : changes) {
        const QString &backups = change.staging.isEmpty() ? stagingDir : change.staging;
        if (!staging.contains(backups))
            staging.append(backups);
        // Stops at the first failing change; steps already planned for earlier changes stay in the
        // list.
        if (PackageFailure failure = addChange(package, change, backups))
            return failure;
    }
    return {};
}

PackageFailure InstallPlan::addChange(int package, const FileChange &change,
                                      const QString &stagingDir)
{
    const bool present = exists(change.target);
    if (present && PackageFiles::identity(change.target).isDirectory)
        return PackageFailure::withReason(
            QT_TRANSLATE_NOOP("translation", "Cannot back up file %1 (%2)"), change.target, EISDIR);
    PlanStep step;
    step.package = package;
    step.target = change.target;
    // Numbered by the step count so far, including MakeDirectory steps: with three steps planned,
    // the backup is <stagingDir>/backup/3.
    step.backup = QStringLiteral("%1/backup/%2").arg(stagingDir).arg(planned.size());
    if (change.staged.isEmpty()) {
        // Removing a path that will not exist needs no step.
        if (!present)
            return {};
        step.kind = PlanStep::Kind::Remove;
        planned.append(step);
        willExist.insert(change.target, false);
        return {};
    }
    if (PackageFailure failure = makeParents(package, change.target))
        return failure;
    step.staged = change.staged;
    step.kind = present ? PlanStep::Kind::Replace : PlanStep::Kind::Create;
    // A new file has nothing to back up, so its backup is written as "-".
    if (!present)
        step.backup.clear();
    const PackageFiles::Identity staged = PackageFiles::identity(change.staged);
    step.device = staged.device;
    step.inode = staged.inode;
    planned.append(step);
    willExist.insert(change.target, true);
    return {};
}

// The directories a new file needs, from the outermost missing one inwards.
PackageFailure InstallPlan::makeParents(int package, const QString &target)
{
    QStringList missing;
    QString parent = QFileInfo(target).absolutePath();
    // If only /a exists, a target /a/b/c/f gives missing = [/a/b, /a/b/c], outermost first.
    while (!exists(parent) && parent != QLatin1String("/")) {
        missing.prepend(parent);
        parent = QFileInfo(parent).absolutePath();
    }
    // An ancestor an earlier step plans is accepted; otherwise it must be a directory on disk.
    if (!willExist.contains(parent) && !QFileInfo(parent).isDir())
        return PackageFailure::cannotCreate(target, ENOTDIR);
    for (const QString &directory : std::as_const(missing)) {
        PlanStep step;
        step.kind = PlanStep::Kind::MakeDirectory;
        step.package = package;
        step.target = directory;
        planned.append(step);
        willExist.insert(directory, true);
    }
    return {};
}

bool InstallPlan::exists(const QString &path) const
{
    // The state left by planned steps comes before what is on disk.
    const auto known = willExist.constFind(path);
    if (known != willExist.constEnd())
        return known.value();
    return PackageFiles::identity(path).exists;
}

QByteArray InstallPlan::text() const
{
    QByteArray out = Header + '\n';
    for (const QString &dir : staging)
        out += "staging " + encoded(dir) + '\n';
    for (const PlanStep &step : planned) {
        out += "step " + QByteArray::number(step.package) + ' ' + KindNames[int(step.kind)] + ' ' +
               encoded(step.target) + ' ' + encoded(step.staged) + ' ' + encoded(step.backup) +
               ' ' + QByteArray::number(step.device) + ' ' + QByteArray::number(step.inode) + '\n';
    }
    return out + End + '\n';
}

bool InstallPlan::read(const QByteArray &text)
{
    planned.clear();
    staging.clear();
    willExist.clear();
    // Text ending in "end\n" splits with an empty last element.
    const QList<QByteArray> lines = text.split('\n');
    // The last line is empty: a plan that was cut short has no end line before it.
    if (lines.size() < 3 || lines.first() != Header || lines.at(lines.size() - 2) != End ||
        !lines.last().isEmpty())
        return false;
    for (qsizetype i = 1; i < lines.size() - 2; ++i) {
        const QList<QByteArray> fields = lines.at(i).split(' ');
        QString dir;
        // Staging lines count only before the first step; a later one goes to parseStep() and
        // fails the read.
        if (fields.size() == 2 && fields.at(0) == "staging" && planned.isEmpty() &&
            readPath(fields.at(1), dir) && QDir::isAbsolutePath(dir)) {
            staging.append(dir);
            continue;
        }
        PlanStep step;
        if (!parseStep(fields, step))
            return false;
        planned.append(step);
    }
    return true;
}
