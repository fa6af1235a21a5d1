/*
 * Judges whether the client left by an installation works. It runs the client as the update check
 * does and turns each way that run can go wrong into a message for the user. It then checks that
 * the printed query document parses to its end. Last, it checks that the document reports every
 * installed component at its installed version or newer. An empty result means the client passed;
 * otherwise the first failure met is the one returned.
 */
#include "ClientTrial.h"

#include "ClientRun.h"

#include "ClientOutput.h"
#include "InstalledVersions.h"
#include "Translation.h"
#include "VersionNumber.h"

#include <QXmlStreamReader>

namespace {

// Empty only for a normal exit with status 0. The limit is shown in whole seconds, truncated:
// 30000 ms gives 30 and 1500 ms gives 1.
QString howItEnded(const ClientRun::Result &result, int limitMs)
{
    switch (result.ending) {
    case ClientRun::Ending::NotStarted:
        return Translation::of(QT_TRANSLATE_NOOP(
                   "translation", "The updated messenger could not be started: %1"))
            .arg(result.error);
    case ClientRun::Ending::TimedOut:
        return Translation::of(QT_TRANSLATE_NOOP(
                   "translation",
                   "The updated messenger did not finish its start within %1 s and was stopped."))
            .arg(limitMs / 1000);
    case ClientRun::Ending::TooMuch:
        return Translation::of(QT_TRANSLATE_NOOP(
            "translation", "The updated messenger printed far more than expected and was stopped."));
    case ClientRun::Ending::Killed:
        return Translation::of(QT_TRANSLATE_NOOP(
                   "translation", "The updated messenger did not start: it was ended by signal %1."))
            .arg(result.exitCode);
    case ClientRun::Ending::Exited:
        if (result.exitCode != 0)
            return Translation::of(
                       QT_TRANSLATE_NOOP("translation",
                                         "The updated messenger did not start: it ended with "
                                         "status %1."))
                .arg(result.exitCode);
        return QString();
    }
    return QString();
}

// The document must be whole: a client that prints half of one did not really start.
bool isReadable(const QByteArray &document)
{
    if (document.isEmpty())
        return false;
    QXmlStreamReader reader(document);
    reader.setNamespaceProcessing(false);
    // Reading to the end is what finds a document cut short: a missing end tag shows as an error
    // only once the end is reached.
    while (!reader.atEnd())
        reader.readNext();
    return !reader.hasError();
}

} // namespace

QString ClientTrial::run(const QString &applicationDir, const QList<Installed> &installed,
                         int limitMs)
{
    const ClientRun::Result result = ClientRun::run(applicationDir, limitMs);
    if (const QString ending = howItEnded(result, limitMs); !ending.isEmpty())
        return ending;
    // Standard output and error arrive merged, so the document is taken out of the output before
    // it is parsed.
    const QByteArray document = ClientOutput::queryDocument(result.output);
    if (!isReadable(document))
        return Translation::of(QT_TRANSLATE_NOOP(
            "translation", "The updated messenger started but did not report its components."));
    const InstalledVersions reported = InstalledVersions::fromQuery(document);
    for (const Installed &component : installed) {
        // A component counts as reported only under the same project, name and type; an empty
        // version means it was not found.
        const QString version = reported.of(component.project, component.name, component.type);
        if (version.isEmpty())
            return Translation::of(QT_TRANSLATE_NOOP(
                       "translation",
                       "The updated messenger does not report %1 after version %2 of it was "
                       "installed, so the update would be offered again."))
                .arg(component.name, component.version);
        // A newer reported version passes: with 2.1 installed, 2.3 reported passes and 2.0
        // reported fails.
        if (VersionNumber::compare(version, component.version) < 0)
            return Translation::of(QT_TRANSLATE_NOOP(
                       "translation",
                       "The updated messenger still reports version %1 of %2 after %3 was "
                       "installed, so the update would be offered again."))
                .arg(version, component.name, component.version);
    }
    return QString();
}
