// The reader of the installation journal, from which the next start undoes an interrupted run:
// on any bytes it never crashes, and it accepts only a text that the journal's writer could have
// written, so that the plan it reads is the plan that was written, nothing read loosely.
#include "FuzzExpect.h"

#include "package/InstallPlan.h"

#include <QDir>

namespace {

// What a rollback and the removal of the staging directories rely on: absolute paths for
// every file a step changes, for the place where it keeps the old file, and for every staging
// directory; a relative one would be taken from wherever the updater happens to run.
bool namesItsFiles(const InstallPlan &plan)
{
    for (const QString &dir : plan.stagingDirectories()) {
        if (!QDir::isAbsolutePath(dir))
            return false;
    }
    for (const PlanStep &step : plan.steps()) {
        const bool keepsOld =
            step.kind == PlanStep::Kind::Replace || step.kind == PlanStep::Kind::Remove;
        if (!QDir::isAbsolutePath(step.target) ||
            (keepsOld && !QDir::isAbsolutePath(step.backup)) || step.package < 0)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    InstallPlan plan;
    if (!plan.read(input))
        return 0;
    fuzzExpect(namesItsFiles(plan), "a journal that is read names its files by absolute paths");
    const QByteArray written = plan.text();
    InstallPlan again;
    fuzzExpect(again.read(written) && again.text() == written,
               "a journal that was read is written as one that reads the same");
    fuzzExpect(written == input, "a journal is read only as its writer writes it");
    return 0;
}
