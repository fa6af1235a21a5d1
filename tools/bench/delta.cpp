// Measures the installation of a delta package for tools/bench/delta_benchmark.py:
//   vesk-delta-bench ROOT ARCHIVE BASE
// installs ARCHIVE, the package of version 2.0 of the application "core", over version BASE at
// ROOT (a delta from BASE; "-" for the whole package), as a run does: on the installation's own
// thread, durably, to its commit. Prints "install <seconds>"; the peak memory of the process is
// the caller's to take.
#include "InstallationRun.h"
#include "Update.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: vesk-delta-bench ROOT ARCHIVE BASE\n");
        return 2;
    }
    const QString none;
    const Update update(QStringLiteral("vesk"), QStringLiteral("core"), QStringLiteral("app"),
                        QStringLiteral("2.0"), none, none, none, none, none, none,
                        QStringLiteral("http://localhost/core/2.0/core.zip"), false, 0);
    const bool delta = args.at(3) != QLatin1String("-");
    Installation::Package package{&update, args.at(2), args.at(1),
                                  delta ? args.at(3) : QStringLiteral("1.0")};
    if (delta)
        package.deltaBase = args.at(3);
    InstallationRun run({package}, QDir::homePath());
    QEventLoop loop;
    bool ok = false;
    QObject::connect(&run, &InstallationRun::installed, &loop, [&](bool success) {
        ok = success;
        if (success)
            run.commit();
        else
            loop.quit();
    });
    QObject::connect(&run, &InstallationRun::committed, &loop, &QEventLoop::quit);
    QElapsedTimer timer;
    timer.start();
    run.install();
    loop.exec();
    std::printf("install %.3f\n", timer.nsecsElapsed() / 1e9);
    if (!ok)
        std::fprintf(stderr, "%s\n", qPrintable(run.installation().failure().message()));
    return ok ? 0 : 1;
}
