/*
 * Drives the updater's run once the application object exists. It refuses to go on when any of the
 * client's private Qt libraries is a symbolic link. Otherwise it builds the catalogue, a
 * message-box host and the process context, and hands them to an engine inside guarded().
 * checkAndShow() has the engine check for updates and shows a box for "no updates" unless quiet.
 * When updates exist it leaves a changelog or download window to the event loop, whose exit code
 * becomes the program's. answerInformationOption() stands apart and runs before any window can
 * exist.
 */
#include "Startup.h"

#include "Catalogue.h"

#include "VeskChangelogDialog.h"
#include "VeskDownloadDialog.h"

#include "MessageBoxHost.h"
#include "Translation.h"
#include "VeskUpdaterEngine.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>

#include <cstdio>
#include <cstring>
#include <exception>

namespace {

QString boxTitle()
{
    // Every box of the run shares this title; the third argument is only the disambiguation shown
    // to translators.
    return QCoreApplication::translate("translation", "Update", "program update");
}

} // namespace

QStringList Startup::protectedLibraries()
{
    return {QStringLiteral("libphonon.so.4"),   QStringLiteral("libQtGui.so.4"),
            QStringLiteral("libQtOpenGL.so.4"), QStringLiteral("libQtXml.so.4"),
            QStringLiteral("libQtCore.so.4"),   QStringLiteral("libQtNetwork.so.4"),
            QStringLiteral("libQtWebKit.so.4")};
}

QString Startup::findLinkedLibrary(const QString &appDir)
{
    const QStringList libraries = protectedLibraries();
    for (const QString &library : libraries) {
        // Only a symbolic link counts; a regular file of that name, or none, passes. exists()
        // follows the link, so a link whose target is missing is not reported. The first link
        // found ends the search, so the order of protectedLibraries() decides which path is
        // returned.
        const QFileInfo info(appDir + QLatin1String("/qt_libs/") + library);
        if (info.exists() && info.isSymLink())
            return info.filePath();
    }
    return QString();
}

int Startup::answerInformationOption(int argc, char *argv[])
{
    // Index 0 is the program name. Whichever of --help or --version comes first wins, and any
    // other argument is ignored here. The -1 tells main to go on.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("vesk-updater %s\n", VESK_UPDATER_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf("Usage: vesk-updater [-q] [-root DIR]\n"
                        "Updates the Vesk messenger installed beside it: asks the update server "
                        "what is new,\nshows the changelog, downloads and installs every "
                        "package, and rolls the whole run\nback when one fails.\n\n"
                        "  -q          quiet: no changelog window, and no box when there is no "
                        "update\n"
                        "  -root DIR   the directory the messenger application is installed in\n"
                        "  --help      print this and exit\n"
                        "  --version   print the version and exit\n");
            return 0;
        }
    }
    return -1;
}

bool Startup::isQuiet(const QStringList &arguments)
{
    return Options::parse(arguments).quiet;
}

int Startup::run(const QString &appDir, const QStringList &arguments,
                 const std::function<void(VeskUpdaterEngine &)> &configure)
{
    // This check comes before everything else, so with a linked library no catalogue, host or
    // engine is made, and the run ends with 1.
    if (!findLinkedLibrary(appDir).isEmpty()) {
        QMessageBox::critical(
            nullptr, boxTitle(),
            Translation::of(QT_TRANSLATE_NOOP(
                "translation", "Detected symlinks to qt library. Aborting updater!")),
            QMessageBox::Ok);
        return 1;
    }
    // catalogue, host and context live on this frame until run returns, which is after the event
    // loop of checkAndShow has ended; the lambda captures host and context by reference.
    const Catalogue catalogue;
    MessageBoxHost host;
    const ProcessContext context(appDir, QCoreApplication::applicationFilePath(), arguments);
    // An exception from the engine, the dialogs or the event loop ends in guarded() rather than in
    // main.
    return guarded([&] { return checkAndShow(context, host, configure); });
}

int Startup::checkAndShow(const ProcessContext &context, RunHost &host,
                          const std::function<void(VeskUpdaterEngine &)> &configure)
{
    const bool quiet = context.options.quiet;
    VeskUpdaterEngine engine;
    engine.setProcessContext(context);
    engine.setHost(&host);
    if (configure)
        configure(engine);
    // A check that fails ends the run with exit code 0 and no box from here.
    if (!engine.checkUpdates())
        return 0;
    if (!engine.updatesAvailable()) {
        if (!quiet)
            QMessageBox::information(
                nullptr, boxTitle(),
                Translation::of(QT_TRANSLATE_NOOP("translation", "No updates available.")),
                QMessageBox::Ok);
        return 0;
    }
    // Each dialog is made with new and no parent here and is given the engine, a local of this
    // frame that stays valid for as long as exec() runs.
    if (quiet)
        new VeskDownloadDialog(&engine);
    else
        new VeskChangelogDialog(&engine);
    return QApplication::exec();
}

int Startup::guarded(const std::function<int()> &body)
{
    try {
        return body();
    } catch (const std::exception &caught) {
        // what() is read as Latin-1, so any other encoding in the message shows garbled.
        QMessageBox::critical(nullptr, boxTitle(), QString::fromLatin1(caught.what()),
                              QMessageBox::Ok);
        return 1;
    } catch (...) {
        return 1;
    }
}
