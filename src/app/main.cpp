/*
 * Answers --help and --version before any application object exists, then runs the updater from
 * the binary's own directory.
 */
#include "Startup.h"

#include <QApplication>

int qInitResources_updater();

int main(int argc, char *argv[])
{
    if (const int code = Startup::answerInformationOption(argc, argv); code >= 0)
        return code;
    QApplication app(argc, argv);
    qInitResources_updater();
    return Startup::run(QCoreApplication::applicationDirPath(), QCoreApplication::arguments());
}
