// Runs one installation or one recovery and ends the process abruptly, without any clean-up,
// after a given number of changes, as a crash or a power cut would:
//   tst_crash_helper install <home> <root> <downloads> <k> [delta]
//   tst_crash_helper recover <home> <root> <k>
// With "delta", the application's package is the delta from its installed version 1.0,
// <downloads>/from-1.0/core.zip.
// With k = 0 it runs to the end and prints how many changes there were; a recovery then prints
// whether it told the user that it put a run back. An installation runs
// as the updater's does: the files put in place, then <root>/fix.sh, then the trial of the
// client <root>/vesk, then the commit; either of the two may end the process itself.
#include "ClientTrial.h"
#include "FixScript.h"

#include "Installation.h"
#include "Update.h"

#include <QCoreApplication>

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

std::unique_ptr<Update> update(const char *name, const char *type)
{
    const QString none;
    const QString component = QString::fromLatin1(name);
    return std::make_unique<Update>(QStringLiteral("vesk"), component, QString::fromLatin1(type),
                                    QStringLiteral("2.0"), none, none, none, none, none, none,
                                    QStringLiteral("http://localhost/%1.zip").arg(component), false,
                                    0);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const bool install = args.value(1) == QLatin1String("install");
    const bool delta = install && args.value(6) == QLatin1String("delta");
    if (args.size() != (install ? (delta ? 7 : 6) : 5))
        return 2;
    const QString home = args.at(2);
    const QString root = args.at(3);
    const int crashAfter = args.at(install ? 5 : 4).toInt();
    int changes = 0;
    const auto hook = [&] {
        if (++changes == crashAfter)
            ::_exit(9);
    };
    if (!install) {
        // The user is told of a run put back, and the note of it goes.
        const bool restored =
            Installation::recover(home, root, nullptr, hook) == Recovery::Outcome::RolledBack;
        if (restored)
            Installation::acknowledgeRecovery(home);
        std::printf("%d\n%s\n", changes, restored ? "restored" : "nothing restored");
        return 0;
    }
    const auto core = update("core", "app");
    const auto chat = update("chat", "plugin");
    Installation::Package corePackage{core.get(), args.at(4) + QLatin1String("/core.zip"), root};
    if (delta) {
        corePackage.archive = args.at(4) + QLatin1String("/from-1.0/core.zip");
        corePackage.installedVersion = corePackage.deltaBase = QStringLiteral("1.0");
    }
    Installation installation(
        {corePackage,
         {chat.get(), args.at(4) + QLatin1String("/chat.zip"), Installation::pluginRoot(home)}},
        home);
    installation.setHook(hook);
    if (!installation.install({})) {
        std::fprintf(stderr, "%s\n", qPrintable(installation.failure().message()));
        return 1;
    }
    FixScript(root).run();
    const QString verdict = ClientTrial::run(root,
                                             {{QStringLiteral("vesk"), QStringLiteral("core"),
                                               QStringLiteral("app"), QStringLiteral("2.0")},
                                              {QStringLiteral("vesk"), QStringLiteral("chat"),
                                               QStringLiteral("plugin"), QStringLiteral("2.0")}},
                                             30000);
    if (!verdict.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(verdict));
        return 1;
    }
    installation.commit();
    std::printf("%d\n", changes);
    return 0;
}
