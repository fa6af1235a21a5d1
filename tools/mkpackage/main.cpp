/*
 * Command-line entry point that builds, signs and publishes update packages and manages published
 * ones. main first rewrites the old meaning of --version, then parses the options, rejects
 * conflicting modes and runs exactly one mode. The modes are writing a key pair, withdrawing a
 * version, publishing a package built for signing later, changing a version's rollout share and,
 * by default, building and publishing a package. Paths are made absolute against the working
 * directory as the options are read. Exit codes are 0 on success, 1 when a step fails and 2 for
 * wrong usage.
 */
#include "CatalogueDirectory.h"
#include "EntryShare.h"
#include "PackageMaker.h"
#include "PublicKeys.h"
#include "Publisher.h"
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
    // An empty value stays empty rather than becoming the working directory. So an option given no
    // path, such as --payload, which has no default, still reads as none.
    return path.isEmpty() ? path : QDir::cleanPath(QDir::current().absoluteFilePath(path));
}

int fail(const QString &message, int code = 1)
{
    // Writes to stderr, prefixed with the tool's name, and returns code so callers can write
    // return fail(...). The code is 1 for failures and 2 for wrong usage.
    std::fprintf(stderr, "vesk-mkpackage: %s\n", qPrintable(message));
    return code;
}

// --version once named the package's version, and still does when a value follows, with a
// warning; alone it asks for the tool's own version, as with every other tool. False when it
// asked for that.
bool renameOldVersionOption(QStringList &arguments)
{
    // Starts at 1 to skip the program's own path.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        QString &argument = arguments[i];
        QString value;
        if (argument.startsWith(QLatin1String("--version="))) {
            // "--version=" is ten characters, so "--version=2.0" becomes "--package-version=2.0".
            value = argument.mid(10);
            argument = QLatin1String("--package-version=") + value;
        } else if (argument == QLatin1String("--version")) {
            // "--version" as the last argument, or followed by another option as in "--version
            // --name app", asks for the tool's version. This holds even when earlier arguments
            // were already renamed.
            if (i + 1 == arguments.size() || arguments.at(i + 1).startsWith(QLatin1String("--")))
                return false;
            value = arguments.at(i + 1);
            // Only the option is renamed; its value stays in the next argument, which the next
            // pass skips because it matches neither form.
            argument = QStringLiteral("--package-version");
        } else {
            continue;
        }
        std::fprintf(stderr,
                     "vesk-mkpackage: warning: --version %s names the package's version: write "
                     "--package-version %s (--version alone prints this tool's version)\n",
                     qPrintable(value), qPrintable(value));
    }
    return true;
}

void addOptions(QCommandLineParser &parser)
{
    const auto value = [&parser](const char *name, const char *help, const char *valueName,
                                 const char *fallback = "") {
        // A non-empty fallback is shown in the help and returned by the parser when the option is
        // absent. "delta-share" therefore always has a value, "60" by default.
        QString shown = QLatin1String(help);
        if (*fallback)
            shown += QStringLiteral(" [default: %1]").arg(QLatin1String(fallback));
        parser.addOption(
            {QLatin1String(name), shown, QLatin1String(valueName), QLatin1String(fallback)});
    };
    const auto flag = [&parser](const char *name, const char *help) {
        parser.addOption({QLatin1String(name), QLatin1String(help)});
    };
    // Listed so that --help shows it. By the time the parser runs, renameOldVersionOption has
    // renamed or answered every --version.
    flag("version", "Print this tool's version.");
    value("project", "Project of the component.", "project", "vesk");
    value("name",
          "Name of the component; the package is <name>/<version>/<name>.zip below "
          "--packages.",
          "name");
    value("type", "app or plugin.", "type");
    value("package-version",
          "Version of the package: numbers separated by dots, optionally followed by \"-\" and "
          "a pre-release (1.4, 2.0-rc.1); newer than every version of the component in the "
          "catalogue, withdrawn ones included.",
          "version");
    value("description", "Readable title shown with the changelog.", "text");
    value("changelog", "What changed.", "text");
    value("changelog-file", "Read the changelog from this UTF-8 file.", "file");
    value("author", "Author text.", "text");
    value("copyrights", "Copyright notice.", "text");
    value("webpage", "Web page.", "url");
    value("email", "Contact address.", "address");
    value("base-url", "Where --packages will be served from.", "url", "http://localhost/");
    value("payload", "Directory holding the files to add, laid out as below the root.", "dir");
    value("add",
          "File to add or replace (path below the payload); all files of the payload when none "
          "is given. May be given more than once.",
          "path");
    value("remove", "File to delete below the installation root. May be given more than once.",
          "path");
    value("delta-from",
          "Also make a delta package from this earlier version, whose package is read from "
          "--packages: <name>/<version>/from-<base>/<name>.zip, signed like the package, for "
          "clients that have that version installed. Kept only when smaller than --delta-share "
          "of the package. May be given more than once.",
          "version");
    value("delta-share",
          "Keep a delta package only when it is smaller than this share of the whole package, "
          "in percent.",
          "percent", "60");
    flag("critical", "Mark the update critical.");
    value("rollout",
          "Offer the update to this share of the clients only, a percentage (0 holds it back "
          "from everyone). Without --payload, --add or --remove, changes the share of the "
          "version (--name, --package-version) already in the catalogue.",
          "percent");
    value("sign",
          "Sign the package with this secret key (made by --generate-key or minisign -G). "
          "Required once the catalogue holds a signed package of the project.",
          "key file");
    flag("unsigned",
         "Build the package for signing later: its entry waits in <catalogue>/unsigned/, where "
         "the server does not read it, until --publish-signed.");
    flag("publish-signed",
         "Publish a package built with --unsigned (--name, --package-version) once it is signed: "
         "its signature must verify with --keys and name that package.");
    value("keys", "With --publish-signed: a minisign public key, or a directory of them (*.pub).",
          "path");
    flag("withdraw",
         "Move the entry of --name and --package-version out of the catalogue, into "
         "<catalogue>/withdrawn/; the version before it is offered again. Its files stay.");
    value("generate-key",
          "Only write a new key pair, <base>.key (secret) and <base>.pub (for update-keys/ "
          "beside the updater).",
          "base");
    value("packages", "Directory the web server serves packages from.", "dir", "packages");
    value("catalogue", "Catalogue directory of vesk-update-server.", "dir", "catalogue");
}

int generateKey(const QString &base)
{
    QString error;
    if (!SigningKeyFiles::generate(base, error))
        return fail(error);
    std::printf("%s.key written: keep it secret\n"
                "%s.pub written: ship it in update-keys/ beside the updater\n",
                qPrintable(base), qPrintable(base));
    return 0;
}

Publisher::Version versionOf(const QCommandLineParser &parser)
{
    const auto text = [&parser](const char *name) { return parser.value(QLatin1String(name)); };
    // The values are given in the order of Publisher::Version's members: project, name, type,
    // version.
    return {text("project"), text("name"), text("type"), text("package-version")};
}

int withdraw(Publisher &publisher, const Publisher::Version &version)
{
    QString offered;
    QString error;
    if (!publisher.withdraw(version, offered, error))
        return fail(error);
    // offered is empty when no other version of the component is left to offer.
    std::printf("%s %s withdrawn; %s\n", qPrintable(version.name), qPrintable(version.version),
                offered.isEmpty() ? "no version of it is offered now"
                                  : qPrintable(offered + QLatin1String(" is offered again")));
    return 0;
}

int publishSigned(Publisher &publisher, const Publisher::Version &version, const QString &keyPath)
{
    // A missing --keys is wrong usage, so the exit code is 2.
    if (keyPath.isEmpty())
        return fail(QStringLiteral("--publish-signed needs --keys, the public key that checks "
                                   "the signature"),
                    2);
    TrustedKeys keys;
    QString error;
    if (!PublicKeys::load(keyPath, keys, error) || !publisher.publishSigned(version, keys, error))
        return fail(error);
    std::printf("%s %s published\n", qPrintable(version.name), qPrintable(version.version));
    return 0;
}

bool readRecipe(const QCommandLineParser &parser, PackageMaker::Recipe &recipe, QString &error)
{
    const auto text = [&parser](const char *name) { return parser.value(QLatin1String(name)); };
    recipe.project = text("project");
    recipe.name = text("name");
    recipe.type = text("type");
    recipe.version = text("package-version");
    recipe.description = text("description");
    recipe.changelog = text("changelog");
    // The file, when given, replaces --changelog, with leading and trailing whitespace trimmed.
    if (parser.isSet(QStringLiteral("changelog-file"))) {
        QFile file(absolute(text("changelog-file")));
        if (!file.open(QIODevice::ReadOnly)) {
            error = QStringLiteral("cannot read %1").arg(file.fileName());
            return false;
        }
        recipe.changelog = QString::fromUtf8(file.readAll()).trimmed();
    }
    recipe.author = text("author");
    recipe.copyrights = text("copyrights");
    recipe.webpage = text("webpage");
    recipe.email = text("email");
    recipe.critical = parser.isSet(QStringLiteral("critical"));
    recipe.baseUrl = text("base-url");
    recipe.payloadDir = absolute(text("payload"));
    // The --add and --remove paths are kept as given, not made absolute, because they name paths
    // below the payload and the installation root.
    recipe.add = parser.values(QStringLiteral("add"));
    recipe.remove = parser.values(QStringLiteral("remove"));
    recipe.forSigningLater = parser.isSet(QStringLiteral("unsigned"));
    recipe.rollout = text("rollout");
    recipe.deltaFrom = parser.values(QStringLiteral("delta-from"));
    bool isNumber = false;
    // Only text that is not an integer fails here, for example "60%" or "abc".
    recipe.deltaShare = text("delta-share").toInt(&isNumber);
    if (!isNumber) {
        error = QStringLiteral("--delta-share takes a percentage from 1 to 100, not \"%1\"")
                    .arg(text("delta-share"));
        return false;
    }
    return true;
}

// Changes the share of a version already offered, in one rename of its entry.
int changeShare(const QCommandLineParser &parser, const Publisher::Version &version)
{
    // The entry path is the catalogue directory joined with the name that CatalogueDirectory
    // derives from the version's four fields.
    const QString entry =
        absolute(parser.value(QStringLiteral("catalogue"))) + QLatin1Char('/') +
        CatalogueDirectory::fileName(version.project, version.name, version.type, version.version);
    const QString share = parser.value(QStringLiteral("rollout"));
    QString error;
    if (!EntryShare::set(entry, share, error))
        return fail(error);
    // The share is trimmed only in this message; EntryShare::set receives it as given.
    std::printf("%s %s offered to %s %% of the clients\n", qPrintable(version.name),
                qPrintable(version.version), qPrintable(share.trimmed()));
    return 0;
}

QString percentOf(qint64 part, qint64 whole)
{
    // Rounds to one decimal: 30 of 120 gives "25.0 %". A whole of 0 or less gives "100.0 %"
    // instead of dividing by zero.
    return QString::number(whole > 0 ? 100.0 * double(part) / double(whole) : 100.0, 'f', 1) +
           QLatin1String(" %");
}

void reportDeltas(const Publisher &publisher, const PackageMaker::Recipe &recipe)
{
    for (const Publisher::Delta &delta : publisher.deltas()) {
        const QString share = percentOf(delta.size, delta.wholeSize);
        // A delta that was not kept is reported with its share against the --delta-share
        // threshold, so the user sees why it was dropped.
        if (!delta.kept) {
            std::printf("%s %s: no delta from %s, it would be %s of the whole package, not "
                        "below %d %%\n",
                        qPrintable(recipe.name), qPrintable(recipe.version), qPrintable(delta.base),
                        qPrintable(share), recipe.deltaShare);
            continue;
        }
        std::printf("%s %s: delta from %s, %s of the whole package\n", qPrintable(recipe.name),
                    qPrintable(recipe.version), qPrintable(delta.base), qPrintable(share));
        // With --unsigned, each kept delta needs its own signature, whose trusted comment ends in
        // base=<base>.
        if (recipe.forSigningLater)
            std::printf("  sign %s as well, with \"base=%s\" at the end of its trusted comment\n",
                        qPrintable(QDir::current().relativeFilePath(delta.path)),
                        qPrintable(delta.base));
    }
}

int publish(const QCommandLineParser &parser, Publisher &publisher)
{
    PackageMaker::Recipe recipe;
    QString error;
    if (!readRecipe(parser, recipe, error))
        return fail(error);
    SecretKey signingKey;
    // The key is read, and its password asked for, before anything is written.
    if (parser.isSet(QStringLiteral("sign"))) {
        if (!SigningKeyFiles::load(absolute(parser.value(QStringLiteral("sign"))), signingKey,
                                   error))
            return fail(error);
        // recipe keeps only a pointer to signingKey on this stack frame. The pointer stays valid
        // through publisher.publish, which returns before this function does.
        recipe.signingKey = &signingKey;
    }
    if (!publisher.publish(recipe, error))
        return fail(error);
    reportDeltas(publisher, recipe);
    // Paths are printed relative to the working directory so the user can copy them into the next
    // command.
    if (recipe.forSigningLater)
        std::printf("%s %s built for signing later: sign %s, then publish it with "
                    "--publish-signed\n",
                    qPrintable(recipe.name), qPrintable(recipe.version),
                    qPrintable(QDir::current().relativeFilePath(
                        publisher.archivePath(recipe.name, recipe.version))));
    else
        std::printf("%s %s published\n", qPrintable(recipe.name), qPrintable(recipe.version));
    return 0;
}

// The modes exclude each other, and so do the two ways of signing.
QString conflict(const QCommandLineParser &parser)
{
    const QStringList modes = {QStringLiteral("generate-key"), QStringLiteral("withdraw"),
                               QStringLiteral("publish-signed")};
    QStringList given;
    for (const QString &mode : modes) {
        if (parser.isSet(mode))
            given << QLatin1String("--") + mode;
    }
    // Deltas are made only with a package.
    if (!given.isEmpty() && parser.isSet(QStringLiteral("delta-from")))
        given << QStringLiteral("--delta-from");
    if (parser.isSet(QStringLiteral("sign")) && parser.isSet(QStringLiteral("unsigned")))
        given << QStringLiteral("--sign") << QStringLiteral("--unsigned");
    // For example, --withdraw with --delta-from gives "--withdraw and --delta-from exclude each
    // other". --delta-from alone adds nothing, because given is then empty. --sign with --unsigned
    // adds two entries, so that pair always conflicts.
    return given.size() > 1
               ? given.join(QLatin1String(" and ")) + QLatin1String(" exclude each other")
               : QString();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(VESK_VERSION));
    QStringList arguments = QCoreApplication::arguments();
    // This runs before the parser, so the rewritten list is what gets parsed. --version alone
    // prints the version and exits with 0.
    if (!renameOldVersionOption(arguments)) {
        std::printf("%s %s\n", qPrintable(QCoreApplication::applicationName()), VESK_VERSION);
        return 0;
    }
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Builds a Vesk update package from a directory of files and publishes it for\n"
        "vesk-update-server: the archive and its signature go to new files that are never\n"
        "replaced, <packages>/<name>/<version>/<name>.zip and <name>.zip.minisig, and then the\n"
        "catalogue entry that offers them to <catalogue>/. Nothing is written when the version\n"
        "is not newer than every version of the component in the catalogue, withdrawn ones\n"
        "included, or when the project's packages are signed and this one is not. With\n"
        "--delta-from, delta packages for clients of earlier versions go beside the package.\n\n"
        "With --sign, the package is signed in minisign's format with the trusted comment\n"
        "\"vesk-package project=<project> name=<name> type=<type> version=<version>\",\n"
        "followed by \" base=<base>\" for a delta package, which the updater checks with the\n"
        "public keys in update-keys/ beside it.\n"
        "A secret key's password comes from the environment variable VESK_KEY_PASSWORD or, when\n"
        "that is not set, from the terminal; set and empty, it makes a key without a password."));
    parser.addHelpOption();
    addOptions(parser);
    // QCommandLineParser::process exits the program itself on unknown options, missing values or
    // --help.
    parser.process(arguments);

    // Conflicts are usage errors and exit with 2 before any mode runs.
    if (const QString problem = conflict(parser); !problem.isEmpty())
        return fail(problem, 2);
    if (parser.isSet(QStringLiteral("generate-key")))
        return generateKey(absolute(parser.value(QStringLiteral("generate-key"))));
    Publisher publisher(absolute(parser.value(QStringLiteral("packages"))),
                        absolute(parser.value(QStringLiteral("catalogue"))));
    const bool onPublished =
        parser.isSet(QStringLiteral("withdraw")) || parser.isSet(QStringLiteral("publish-signed"));
    // Withdrawing and publishing a signed package both act on a version already built, so both
    // must name it. The other fields of the version take their defaults, such as --project's.
    if (onPublished &&
        (!parser.isSet(QStringLiteral("name")) || !parser.isSet(QStringLiteral("package-version"))))
        return fail(QStringLiteral("say which package with --name and --package-version"), 2);
    // conflict has already ruled out both being set, so the order of these two tests does not
    // matter.
    if (parser.isSet(QStringLiteral("withdraw")))
        return withdraw(publisher, versionOf(parser));
    if (parser.isSet(QStringLiteral("publish-signed")))
        return publishSigned(publisher, versionOf(parser),
                             absolute(parser.value(QStringLiteral("keys"))));
    // --rollout without --payload, --add or --remove changes the share of an existing version.
    // With any of them, it becomes part of the new package's recipe.
    if (parser.isSet(QStringLiteral("rollout")) && !parser.isSet(QStringLiteral("payload")) &&
        !parser.isSet(QStringLiteral("add")) && !parser.isSet(QStringLiteral("remove")))
        return changeShare(parser, versionOf(parser));
    // Any other combination of options builds a package and publishes it.
    return publish(parser, publisher);
}
