#include "Startup.h"

#include "Catalogue.h"

#include "VeskChangelogDialog.h"
#include "VeskDownloadDialog.h"

#include "VeskUpdaterEngine.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>

#include <exception>

namespace {

QString boxTitle()
{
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
        const QFileInfo info(appDir + QLatin1String("/qt_libs/") + library);
        if (info.exists() && info.isSymLink())
            return info.filePath();
    }
    return QString();
}

bool Startup::isQuiet(const QStringList &arguments)
{
    return arguments.indexOf(QStringLiteral("-q"), 1) >= 0;
}

int Startup::run(const QString &appDir, const QStringList &arguments,
                 const std::function<void(VeskUpdaterEngine &)> &configure)
{
    if (!findLinkedLibrary(appDir).isEmpty()) {
        QMessageBox::critical(
            nullptr, boxTitle(),
            QCoreApplication::translate("translation",
                                        "Detected symlinks to qt library. Aborting updater!", "nc"),
            QMessageBox::Ok);
        return 1;
    }
    const Catalogue catalogue;
    const bool quiet = isQuiet(arguments);
    return guarded([&] { return checkAndShow(quiet, configure); });
}

int Startup::checkAndShow(bool quiet, const std::function<void(VeskUpdaterEngine &)> &configure)
{
    VeskUpdaterEngine engine;
    if (configure)
        configure(engine);
    if (!engine.checkUpdates())
        return 0;
    if (!engine.updatesAvailable()) {
        if (!quiet)
            QMessageBox::information(
                nullptr, boxTitle(),
                QCoreApplication::translate("translation", "No updates available.", "nc"),
                QMessageBox::Ok);
        return 0;
    }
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
        QMessageBox::critical(nullptr, boxTitle(), QString::fromLatin1(caught.what()),
                              QMessageBox::Ok);
        return 1;
    } catch (...) {
        return 1;
    }
}
