#include "EntryShare.h"
#include "PackageMaker.h"
#include "SecretKey.h"
#include "SigningKeyFiles.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdio>

namespace {

// Relative paths are taken from the working directory once, here, so that nothing later reads
// them against another directory.
QString absolute(const QString &path)
{
    return path.isEmpty() ? path : QDir::cleanPath(QDir::current().absoluteFilePath(path));
}

// --version names the update's version; given without a value, it asks for the tool's own,
// as with every other tool.
bool asksForOwnVersion(const QStringList &arguments)
{
    const qsizetype at = arguments.indexOf(QStringLiteral("--version"));
    return at > 0 &&
           (at + 1 == arguments.size() || arguments.at(at + 1).startsWith(QLatin1String("--")));
}

int generateKey(const QString &base)
{
    QString error;
    if (!SigningKeyFiles::generate(base, error)) {
        std::fprintf(stderr, "vesk-mkpackage: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("%s.key written: keep it secret\n"
                "%s.pub written: ship it in update-keys/ beside the updater\n",
                qPrintable(base), qPrintable(base));
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(VESK_VERSION));
    if (asksForOwnVersion(QCoreApplication::arguments())) {
        std::printf("%s %s\n", qPrintable(QCoreApplication::applicationName()), VESK_VERSION);
        return 0;
    }
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Builds a Vesk update package from a directory of files and publishes its catalogue "
        "entry for vesk-update-server.\n\n"
        "With --sign, the package is signed in minisign's format (<name>.zip.minisig) with the\n"
        "trusted comment \"vesk-package project=<project> name=<name> type=<type> "
        "version=<version>\",\n"
        "which the updater checks with the public keys in update-keys/ beside it.\n"
        "A secret key's password comes from the environment variable VESK_KEY_PASSWORD or, when\n"
        "that is not set, from the terminal; set and empty, it makes a key without a password."));
    parser.addHelpOption();
    const auto value = [&parser](const char *name, const char *help, const char *fallback = "") {
        parser.addOption({QLatin1String(name), QLatin1String(help), QStringLiteral("value"),
                          QLatin1String(fallback)});
    };
    value("project", "Project of the component.", "vesk");
    value("name", "Name of the component; the package is <name>.zip.");
    value("type", "app or plugin.");
    value("version", "Version of the update; without a value, prints this tool's version.");
    value("description", "Readable title shown with the changelog.");
    value("changelog", "What changed.");
    value("changelog-file", "Read the changelog from this UTF-8 file.");
    value("author", "Author text.");
    value("copyrights", "Copyright notice.");
    value("webpage", "Web page.");
    value("email", "Contact address.");
    value("base-url", "Where the package will be served from.", "http://localhost/");
    value("rollout",
          "Offer the update to this share of the clients only, a percentage (0 holds it "
          "back from everyone). Without --payload, --add or --remove, changes the share of the "
          "version already in the catalogue.");
    value("payload", "Directory holding the files to add, laid out as below the root.");
    parser.addOption({QStringLiteral("add"),
                      QStringLiteral("File to add or replace (path below the payload); all files "
                                     "of the payload when none is given."),
                      QStringLiteral("path")});
    parser.addOption({QStringLiteral("remove"),
                      QStringLiteral("File to delete below the installation root."),
                      QStringLiteral("path")});
    parser.addOption({QStringLiteral("critical"), QStringLiteral("Mark the update critical.")});
    parser.addOption({QStringLiteral("sign"),
                      QStringLiteral("Sign the package with this secret key (made by "
                                     "--generate-key or minisign -G)."),
                      QStringLiteral("key file")});
    parser.addOption({QStringLiteral("generate-key"),
                      QStringLiteral("Only write a new key pair, <base>.key (secret) and "
                                     "<base>.pub (for update-keys/ beside the updater)."),
                      QStringLiteral("base")});
    value("packages", "Directory the web server serves packages from.", "packages");
    value("catalogue", "Catalogue directory of vesk-update-server.", "catalogue");
    parser.process(app);

    if (parser.isSet(QStringLiteral("generate-key")))
        return generateKey(absolute(parser.value(QStringLiteral("generate-key"))));

    const auto text = [&parser](const char *name) { return parser.value(QLatin1String(name)); };
    const auto path = [&text](const char *name) { return absolute(text(name)); };
    PackageMaker::Recipe recipe;
    recipe.project = text("project");
    recipe.name = text("name");
    recipe.type = text("type");
    recipe.version = text("version");
    recipe.description = text("description");
    recipe.changelog = text("changelog");
    if (parser.isSet(QStringLiteral("changelog-file"))) {
        QFile file(path("changelog-file"));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "vesk-mkpackage: cannot read %s\n", qPrintable(file.fileName()));
            return 1;
        }
        recipe.changelog = QString::fromUtf8(file.readAll()).trimmed();
    }
    recipe.author = text("author");
    recipe.copyrights = text("copyrights");
    recipe.webpage = text("webpage");
    recipe.email = text("email");
    recipe.critical = parser.isSet(QStringLiteral("critical"));
    recipe.baseUrl = text("base-url");
    recipe.payloadDir = path("payload");
    recipe.add = parser.values(QStringLiteral("add"));
    recipe.remove = parser.values(QStringLiteral("remove"));

    recipe.rollout = text("rollout");

    QString error;
    if (parser.isSet(QStringLiteral("rollout")) && !parser.isSet(QStringLiteral("payload")) &&
        recipe.add.isEmpty() && recipe.remove.isEmpty()) {
        if (!EntryShare::set(path("catalogue") + QLatin1Char('/') + PackageMaker::entryName(recipe),
                             recipe.rollout, error)) {
            std::fprintf(stderr, "vesk-mkpackage: %s\n", qPrintable(error));
            return 1;
        }
        std::printf("%s %s offered to %s %% of the clients\n", qPrintable(recipe.name),
                    qPrintable(recipe.version), qPrintable(recipe.rollout.trimmed()));
        return 0;
    }
    SecretKey signingKey;
    // The key is read, and its password asked for, before anything is written.
    if (parser.isSet(QStringLiteral("sign"))) {
        if (!SigningKeyFiles::load(path("sign"), signingKey, error)) {
            std::fprintf(stderr, "vesk-mkpackage: %s\n", qPrintable(error));
            return 1;
        }
        recipe.signingKey = &signingKey;
    }
    if (!PackageMaker::make(recipe, path("packages"), path("catalogue"), error)) {
        std::fprintf(stderr, "vesk-mkpackage: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("%s %s published\n", qPrintable(recipe.name), qPrintable(recipe.version));
    return 0;
}
