#include "Startup.h"

#include <QApplication>

int qInitResources_updater();

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    qInitResources_updater();
    return Startup::run(QCoreApplication::applicationDirPath(), QCoreApplication::arguments());
}
