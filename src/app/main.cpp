#include "app/Startup.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    if (const int code = Startup::answerInformationOption(argc, argv); code >= 0)
        return code;
    QApplication app(argc, argv);
    Q_INIT_RESOURCE(updater);
    return Startup::run(QCoreApplication::applicationDirPath(), QCoreApplication::arguments());
}
