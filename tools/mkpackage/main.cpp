#include "PackageMaker.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Builds a Vesk update package from a directory of files and publishes its catalogue "
        "entry for vesk-update-server."));
    parser.addHelpOption();
    const auto value = [&parser](const char *name, const char *help, const char *fallback = "") {
        parser.addOption({QLatin1String(name), QLatin1String(help), QStringLiteral("value"),
                          QLatin1String(fallback)});
    };
    value("project", "Project of the component.", "vesk");
    value("name", "Name of the component; the package is <name>.zip.");
    value("type", "app or plugin.");
    value("version", "Version of the update.");
    value("description", "Readable title shown with the changelog.");
    value("changelog", "What changed.");
    value("changelog-file", "Read the changelog from this UTF-8 file.");
    value("author", "Author text.");
    value("copyrights", "Copyright notice.");
    value("webpage", "Web page.");
    value("email", "Contact address.");
    value("base-url", "Where the package will be served from.", "http://localhost/");
    value("payload", "Directory holding the files to add, laid out as below the root.");
    parser.addOption({QStringLiteral("add"),
                      QStringLiteral("File to add or replace (path below the payload); all files "
                                     "of the payload when none is given."),
                      QStringLiteral("path")});
    parser.addOption({QStringLiteral("remove"),
                      QStringLiteral("File to delete below the installation root."),
                      QStringLiteral("path")});
    parser.addOption({QStringLiteral("critical"), QStringLiteral("Mark the update critical.")});
    value("packages", "Directory the web server serves packages from.", "packages");
    value("catalogue", "Catalogue directory of vesk-update-server.", "catalogue");
    parser.process(app);

    const auto text = [&parser](const char *name) { return parser.value(QLatin1String(name)); };
    PackageMaker::Recipe recipe;
    recipe.project = text("project");
    recipe.name = text("name");
    recipe.type = text("type");
    recipe.version = text("version");
    recipe.description = text("description");
    recipe.changelog = text("changelog");
    if (parser.isSet(QStringLiteral("changelog-file"))) {
        QFile file(text("changelog-file"));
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
    recipe.payloadDir = text("payload");
    recipe.add = parser.values(QStringLiteral("add"));
    recipe.remove = parser.values(QStringLiteral("remove"));

    QString error;
    if (!PackageMaker::make(recipe, text("packages"), text("catalogue"), error)) {
        std::fprintf(stderr, "vesk-mkpackage: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("%s %s published\n", qPrintable(recipe.name), qPrintable(recipe.version));
    return 0;
}
