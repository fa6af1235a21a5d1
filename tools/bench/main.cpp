// Measures the updater's own code paths for scripts/benchmark:
//   vesk-bench answer MIB PIECE [whole-first]
//                                  receive an answer of MIB MiB in pieces of PIECE bytes, and
//                                  parse it whole for comparison (that first, if asked)
//   vesk-bench download APPDIR [KEEP]
//                                  check and download every update, as a run does, and tell
//                                  the bytes of packages stored; KEEP receives a copy of each
//                                  package; the run's files are left in place
//   vesk-bench update APPDIR        check, download and install every update, as a run does
//                                  (the delta from the installed version first), to the commit
//   vesk-bench verify FILE SIGNATURE KEYDIR COMMENT
//                                  check a signature as a download does after its last byte
//   vesk-bench install DIR LINK NAME TYPE [--trial APPDIR]
//                                  install one downloaded package, as a run does (with the
//                                  trial of the client in APPDIR before the commit)
//   vesk-bench install-blocking DIR LINK NAME TYPE
//                                  the same on the event loop's own thread
// Each prints one line "<what> <seconds>".
#include "engine/ClientTrial.h"
#include "engine/Endpoints.h"
#include "engine/EngineSettings.h"
#include "engine/InstallationRun.h"
#include "engine/Options.h"
#include "engine/VeskUpdaterEngine.h"
#include "package/Blake2bHash.h"
#include "package/PackageSignature.h"
#include "package/TrustedKeys.h"
#include "query/Update.h"
#include "query/UpdateAnswer.h"

#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QUrl>

#include <cstdio>

#include <unistd.h>

namespace {

template <typename Work> double seconds(Work work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return timer.nsecsElapsed() / 1e9;
}

int answer(double mib, int piece, bool wholeFirst)
{
    QByteArray document = "<answer>";
    const QByteArray one = "<request project='vesk' name='p' type='plugin'><version>2</version>"
                           "<changelog>" +
                           QByteArray(400, 'x') + "</changelog></request>";
    while (document.size() < mib * 1024 * 1024)
        document += one;
    document += "</answer>";
    bool complete = false;
    const auto receive = [&] {
        UpdateAnswer answer;
        for (qsizetype at = 0; at < document.size() && !answer.isComplete(); at += piece)
            answer.append(document.mid(at, piece));
        complete = answer.isComplete();
    };
    const auto parseWhole = [&] {
        QDomDocument dom;
        dom.setContent(document);
    };
    const double whole = wholeFirst ? seconds(parseWhole) : 0;
    const double pieces = seconds(receive);
    std::printf("answer-in-pieces %.3f\nanswer-one-parse %.3f\n", pieces,
                wholeFirst ? whole : seconds(parseWhole));
    return complete ? 0 : 1;
}

// The product's settings, for the installation in appDir.
EngineSettings settingsFor(const QString &appDir)
{
    EngineSettings settings;
    settings.process = {appDir, QString(), {}};
    return settings;
}

// Starts the engine's download and runs the event loop until loop is quit, by the caller's
// connection or by an error, which is printed; the seconds it took.
double runDownload(VeskUpdaterEngine &engine, QEventLoop &loop)
{
    QObject::connect(&engine, &VeskUpdaterEngine::error, &loop, [&loop](const QString &text) {
        std::fprintf(stderr, "%s\n", qPrintable(text));
        loop.quit();
    });
    QElapsedTimer timer;
    timer.start();
    engine.beginDownload();
    loop.exec();
    return timer.nsecsElapsed() / 1e9;
}

int download(const QString &appDir, const QString &keep)
{
    VeskUpdaterEngine engine(settingsFor(appDir));
    if (!engine.checkUpdates() || !engine.updatesAvailable())
        return 1;
    QEventLoop loop;
    int code = 1;
    QObject::connect(&engine, &VeskUpdaterEngine::downloadFinished, &loop, [&] {
        code = 0;
        loop.quit();
    });
    std::printf("download %.3f\n", runDownload(engine, loop));
    // What arrived, for the caller to check.
    qint64 stored = 0;
    for (int i = 0; code == 0 && i < engine.getUpdates().size(); ++i)
        stored += QFileInfo(engine.getArchiveFile(i)).size();
    std::printf("stored %lld\n", stored);
    for (int i = 0; code == 0 && !keep.isEmpty() && i < engine.getUpdates().size(); ++i) {
        const QString archive = engine.getArchiveFile(i);
        if (!QDir().mkpath(keep) ||
            !QFile::copy(archive, keep + QLatin1Char('/') + QFileInfo(archive).fileName()))
            code = 1;
    }
    // The run's files stay, as curl's stay, for the caller to remove between rounds: removing
    // them is no part of the download, and a disk busy with others' writes makes it slow.
    std::fflush(stdout);
    ::_exit(code);
}

int update(const QString &appDir)
{
    VeskUpdaterEngine engine(settingsFor(appDir));
    if (!engine.checkUpdates() || !engine.updatesAvailable())
        return 1;
    QEventLoop loop;
    QObject::connect(&engine, &VeskUpdaterEngine::downloadFinished, &engine,
                     &VeskUpdaterEngine::installUpdates);
    QObject::connect(&engine, &VeskUpdaterEngine::installFinished, &loop, &QEventLoop::quit);
    std::printf("update %.3f\n", runDownload(engine, loop));
    return engine.installSuccess ? 0 : 1;
}

// What verifying a package's signature adds once its last byte has arrived: the download hashes
// the bytes as they come (here: the file, piece by piece, untimed); then only the hash is
// finished and the signature checked.
int verify(const QString &file, const QString &signatureFile, const QString &keysDir,
           const QString &comment)
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return 1;
    Blake2bHash hash;
    QByteArray piece;
    while (!(piece = in.read(256 * 1024)).isEmpty())
        hash.add(piece);
    QFile signature(signatureFile);
    signature.open(QIODevice::ReadOnly);
    const QByteArray signatureText = signature.readAll();
    const TrustedKeys keys = TrustedKeys::fromDirectory(keysDir);
    QElapsedTimer timer;
    timer.start();
    const PackageFailure failure =
        PackageSignature::verify(hash.result(), signatureText, keys, comment);
    std::printf("after-last-byte %.6f\n", timer.nsecsElapsed() / 1e9);
    if (failure)
        std::fprintf(stderr, "%s\n", qPrintable(failure.message()));
    return failure ? 1 : 0;
}

// The update of a downloaded package, and the package as a run installs it.
struct Downloaded
{
    Update update;
    Installation::Package package;

    Downloaded(const QString &dir, const QString &link, const QString &name, const QString &type)
        : update(QStringLiteral("vesk"), name, type, QStringLiteral("2"), QString(), QString(),
                 QString(), QString(), QString(), QString(), link, false, 0),
          package{&update, dir + QUrl(link).path(),
                  type == QLatin1String("plugin")
                      ? Installation::pluginRoot(QDir::homePath())
                      : Options::parse(QCoreApplication::arguments()).root}
    {
    }
};

// The same installation on the thread of the event loop, as the updater used to do it: the loop
// stalls for as long as the installation takes.
int installBlocking(const QString &dir, const QString &link, const QString &name,
                    const QString &type)
{
    const Downloaded downloaded(dir, link, name, type);
    Installation installation({downloaded.package}, QDir::homePath());
    QElapsedTimer timer;
    timer.start();
    const bool ok = installation.install({});
    if (ok)
        installation.commit();
    const double seconds = timer.nsecsElapsed() / 1e9;
    std::printf("install %.3f\nlongest-stall %.3f\n", seconds, seconds);
    return ok ? 0 : 1;
}

// Installs one package as a run does, durably and to its commit, and watches the event loop
// meanwhile: the longest time it did not get to run is the longest stall a window would have seen.
int install(const QString &dir, const QString &link, const QString &name, const QString &type,
            const QString &trialAppDir)
{
    const Downloaded downloaded(dir, link, name, type);
    InstallationRun run({downloaded.package}, QDir::homePath());
    QEventLoop loop;
    bool ok = false;
    QString verdict;
    QObject::connect(&run, &InstallationRun::installed, &loop, [&](bool success) {
        ok = success;
        // The run's trial, on the event loop's thread here: nothing else waits for it.
        if (success && !trialAppDir.isEmpty())
            verdict = ClientTrial::run(
                trialAppDir, {{QStringLiteral("vesk"), name, type, downloaded.update.getVersion()}},
                Endpoints::TrialWaitMs);
        ok = ok && verdict.isEmpty();
        if (ok)
            run.commit();
        else
            loop.quit();
    });
    QObject::connect(&run, &InstallationRun::committed, &loop, &QEventLoop::quit);
    QElapsedTimer timer;
    QElapsedTimer sinceTick;
    qint64 longestStall = 0;
    QTimer ticks;
    QObject::connect(&ticks, &QTimer::timeout,
                     [&] { longestStall = qMax(longestStall, sinceTick.restart()); });
    timer.start();
    sinceTick.start();
    ticks.start(1);
    run.install();
    loop.exec();
    std::printf("install %.3f\nlongest-stall %.3f\n", timer.nsecsElapsed() / 1e9,
                longestStall / 1e3);
    if (!ok)
        std::fprintf(
            stderr, "%s\n",
            qPrintable(verdict.isEmpty() ? run.installation().failure().message() : verdict));
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const QString mode = args.value(1);
    if (mode == QLatin1String("answer") && (args.size() == 4 || args.size() == 5))
        return answer(args.at(2).toDouble(), args.at(3).toInt(),
                      args.value(4) == QLatin1String("whole-first"));
    if (mode == QLatin1String("download") && (args.size() == 3 || args.size() == 4))
        return download(args.at(2), args.value(3));
    if (mode == QLatin1String("update") && args.size() == 3)
        return update(args.at(2));
    if (mode == QLatin1String("install") && args.size() >= 6)
        return install(args.at(2), args.at(3), args.at(4), args.at(5),
                       args.indexOf(QStringLiteral("--trial")) >= 6
                           ? args.value(args.indexOf(QStringLiteral("--trial")) + 1)
                           : QString());
    if (mode == QLatin1String("verify") && args.size() == 6)
        return verify(args.at(2), args.at(3), args.at(4), args.at(5));
    if (mode == QLatin1String("install-blocking") && args.size() >= 6)
        return installBlocking(args.at(2), args.at(3), args.at(4), args.at(5));
    std::fprintf(stderr,
                 "usage: vesk-bench answer MIB PIECE [whole-first] | download APPDIR [KEEP] | "
                 "update APPDIR | "
                 "verify FILE SIGNATURE KEYDIR COMMENT | "
                 "install[-blocking] DIR LINK NAME TYPE [-root ROOT] [--trial APPDIR]\n");
    return 2;
}
