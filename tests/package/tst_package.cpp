/*
 * Tests Installation with whole packages. PackageBuilder writes the archives into a download
 * directory, they are installed into a temporary root that holds the "vesk" client file, and the
 * result is checked with TestFiles and TreeSnapshot. install() turns every Update that addUpdate
 * created into a Package. The archive is the download directory plus the link's URL path, and the
 * root depends on the type. It then runs the installation and commits on success. Failing runs are
 * checked by message, rolled back, and compared with a snapshot taken before. Several tests use
 * setHook to act between the installer's steps, and two need a small file system or their own
 * mount namespace, skipping otherwise.
 */
#include "PackageBuilder.h"
#include "Sandbox.h"
#include "TestFiles.h"
#include "TreeSnapshot.h"
#include "VersionCases.h"

#include "Installation.h"
#include "Transaction.h"
#include "Update.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSet>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <memory>
#include <stdexcept>

namespace {

// Owner read and write only; given to files that must end up with another mode, or keep this one
// after a rollback.
constexpr QFile::Permissions ReadWrite =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser;
// The root's mode. installsAddsReplacesAndRemoves expects a replaced file to take it, whatever
// mode the old file had.
constexpr QFile::Permissions Directory =
    ReadWrite | QFile::ExeOwner | QFile::ExeUser | QFile::ReadGroup | QFile::ExeGroup;

std::unique_ptr<Update> makeUpdate(const QString &name, const char *type = "app",
                                   QString link = QString(), const char *project = "vesk")
{
    if (link.isEmpty())
        link = QStringLiteral("http://localhost/%1.zip").arg(name);
    const QString none;
    return std::make_unique<Update>(QString::fromUtf8(project), name, QString::fromUtf8(type),
                                    QStringLiteral("2.0"), none, none, none, none, none, none, link,
                                    false, 0);
}

} // namespace

// The installation of packages: staging and checking every package, the changes of the
// installation under a journal, the rollback, and the recovery of an interrupted run.
class TestPackage : public QObject
{
    Q_OBJECT

private:
    Sandbox sandbox;
    std::unique_ptr<QTemporaryDir> work;
    QString root;     // the application's installation root
    QString download; // where the archives are
    std::vector<std::unique_ptr<Update>> updates;
    // Kept after install() so that failure(), rollBack() and package() can inspect the last run.
    // Each install() replaces it.
    std::unique_ptr<Installation> installation;

    // Joins root and a relative path; valid only after init.
    QString at(const QString &relative) const { return root + QLatin1Char('/') + relative; }
    // The plug-in root below the sandbox home. Callers append file names directly, for example
    // plugins() + "chat.so".
    QString plugins() const { return Installation::pluginRoot(sandbox.home()); }

    // Creates an Update with makeUpdate and keeps it in updates, so the pointer stays valid until
    // cleanup.
    Update *addUpdate(const QString &name, const char *type = "app", const QString &link = {},
                      const char *project = "vesk")
    {
        updates.push_back(makeUpdate(name, type, link, project));
        return updates.back().get();
    }

    // The archive <name>.zip with the manifest <name>.xml and the given payload entries.
    bool writeArchive(const QByteArray &manifest,
                      const QList<QPair<QByteArray, QByteArray>> &payload,
                      const QString &name = QStringLiteral("core.zip"))
    {
        // Payload entries go in the given order, with the manifest last. The manifest takes the
        // archive's complete base name: "updates/1.1/core.zip" gives "core.xml", and
        // "core-2.0.zip" gives "core-2.0.xml".
        PackageBuilder builder;
        for (const auto &entry : payload)
            builder.add(entry.first, entry.second);
        builder.add(QFileInfo(name).completeBaseName().toUtf8() + ".xml", manifest);
        return builder.write(download + QLatin1Char('/') + name);
    }

    // A manifest for project vesk and type app, with component core unless another name is given.
    static QByteArray manifest(const QList<QList<QByteArray>> &files,
                               const QByteArray &name = "core")
    {
        return PackageBuilder::manifest("vesk", name, "app", files);
    }

    // Plug-ins go below the sandbox home and applications into root. Any other type gets an empty
    // root, which componentsWithoutARootAreRefused expects to be refused.
    QString rootOf(const Update &update) const
    {
        if (update.getType() == QLatin1String("plugin"))
            return plugins();
        return update.getType() == QLatin1String("app") ? root : QString();
    }

    // Installs every update added so far, each from the archive its link names.
    bool install(QList<int> *progress = nullptr)
    {
        QList<Installation::Package> packages;
        for (const auto &update : updates)
            packages.append(
                {update.get(), download + QUrl(update->getLink()).path(), rootOf(*update)});
        // Replaces the previous run's Installation, so failure() and rollBack() always refer to
        // the latest run.
        installation = std::make_unique<Installation>(packages, sandbox.home());
        const bool installed = installation->install({{}, [progress](int percent) {
                                                          if (progress)
                                                              progress->append(percent);
                                                      }});
        if (installed)
            installation->commit();
        return installed;
    }

    // Adds the core update and installs only if core.zip could be written.
    bool installOne(const QByteArray &manifestText,
                    const QList<QPair<QByteArray, QByteArray>> &payload)
    {
        addUpdate(QStringLiteral("core"));
        return writeArchive(manifestText, payload) && install();
    }

    // True when the list rollBack returns is empty; an incomplete rollback returns the packages it
    // could not undo.
    bool rollBack() { return installation->rollBack({}).isEmpty(); }

    QString failure() const { return installation->failure().message(); }

    // Takes room on the file system of path until only free bytes, or free inodes, are left.
    static bool fill(const QString &path, qint64 free, bool inodes)
    {
        if (!QDir().mkpath(path))
            return false;
        struct statvfs fs;
        if (::statvfs(QFile::encodeName(path).constData(), &fs) != 0)
            return false;
        if (inodes) {
            for (qint64 left = qint64(fs.f_favail); left > free; --left) {
                if (!QFile(path + QStringLiteral("/%1").arg(left)).open(QIODevice::WriteOnly))
                    return false;
            }
            return true;
        }
        const qint64 take = qint64(fs.f_bavail) * qint64(fs.f_frsize) - free;
        QFile ballast(path + QLatin1String("/ballast"));
        return take <= 0 ||
               (ballast.open(QIODevice::WriteOnly) && ballast.write(QByteArray(take, 'b')) == take);
    }

    // Both staging places must be gone: the application's inside the root and the one below the
    // sandbox home.
    bool noStagingLeft() const
    {
        return !QFileInfo::exists(Installation::applicationStaging(root)) &&
               !QFileInfo::exists(Installation::homeStaging(sandbox.home()));
    }

private slots:
    // Each row gets a new root, work/vesk, holding the "vesk" file with "client" and the Directory
    // mode, and an empty download directory beside it.
    void init()
    {
        work = std::make_unique<QTemporaryDir>();
        root = work->filePath(QStringLiteral("vesk"));
        download = work->filePath(QStringLiteral("vupdates"));
        QVERIFY(QDir().mkpath(download));
        QVERIFY(TestFiles::write(at(QStringLiteral("vesk")), "client"));
        QVERIFY(QFile::setPermissions(root, Directory));
    }

    // installation goes before updates because its packages point into them. Then the temporary
    // tree and the sandbox's .Vesknet folder are removed, so no journal or staging reaches the
    // next row.
    void cleanup()
    {
        installation.reset();
        updates.clear();
        work.reset();
        QDir(sandbox.home() + QLatin1String("/.Vesknet")).removeRecursively();
    }

    void installsAddsReplacesAndRemoves()
    {
        // The old library has ReadWrite; the check after installing expects Directory, the root's
        // mode.
        QVERIFY(TestFiles::write(at(QStringLiteral("lib/old.so")), "old library", ReadWrite));
        QVERIFY(TestFiles::write(at(QStringLiteral("obsolete.txt")), "obsolete"));
        QVERIFY(TestFiles::write(at(QStringLiteral("kept.cfg")), "settings"));
        QList<int> progress;
        addUpdate(QStringLiteral("core"));
        // In order: a replacement, an addition in a new directory lib/new, a removal, and an
        // element with no action, which leaves kept.cfg as it is.
        QVERIFY(writeArchive(manifest({{"lib", "old.so", "add"},
                                       {"lib/new", "fresh.so", "add"},
                                       {".", "obsolete.txt", "remove"},
                                       {".", "kept.cfg", ""}}),
                             {{"lib/old.so", "new library"}, {"lib/new/fresh.so", "fresh"}}));
        QVERIFY2(install(&progress), qPrintable(failure()));

        QCOMPARE(TestFiles::read(at(QStringLiteral("lib/old.so"))), QByteArray("new library"));
        QCOMPARE(QFile::permissions(at(QStringLiteral("lib/old.so"))), Directory);
        QCOMPARE(TestFiles::read(at(QStringLiteral("lib/new/fresh.so"))), QByteArray("fresh"));
        QVERIFY(!QFile::exists(at(QStringLiteral("obsolete.txt"))));
        QCOMPARE(TestFiles::read(at(QStringLiteral("kept.cfg"))), QByteArray("settings"));
        QVERIFY(noStagingLeft());
        // Archive order; the manifest named after the component stays out of the log.
        QCOMPARE(
            installation->package(0).entryLines(),
            (QStringList{QStringLiteral(" - lib/old.so"), QStringLiteral(" - lib/new/fresh.so")}));
        // Progress ends at 100 and rises strictly from call to call.
        QCOMPARE(progress.last(), 100);
        for (int i = 1; i < progress.size(); ++i)
            QVERIFY(progress.at(i) > progress.at(i - 1));
    }

    // The bar only rises, reaches the same value as ever at the end of each package, and a run
    // of no package at all, or of many, divides nothing by zero.
    void progressForAnyNumberOfPackages_data()
    {
        QTest::addColumn<int>("count");
        // Zero packages checks that the run reports no progress at all rather than dividing by the
        // count.
        for (int count : {0, 1, 3, 60})
            QTest::addRow("%d packages", count) << count;
    }

    void progressForAnyNumberOfPackages()
    {
        QFETCH(int, count);
        // Each package p<i> has its own archive, manifest and file p<i>.txt, and all of them
        // install into root.
        for (int i = 0; i < count; ++i) {
            const QString name = QStringLiteral("p%1").arg(i);
            addUpdate(name);
            QVERIFY(writeArchive(manifest({{".", name.toUtf8() + ".txt", "add"}}, name.toUtf8()),
                                 {{name.toUtf8() + ".txt", "payload"}},
                                 name + QLatin1String(".zip")));
        }
        QList<int> progress;
        QVERIFY2(install(&progress), qPrintable(failure()));
        if (count == 0) {
            QVERIFY(progress.isEmpty());
            return;
        }
        for (int i = 1; i < progress.size(); ++i)
            QVERIFY(progress.at(i) > progress.at(i - 1));
        // The end of package i is 100 * (i + 1) / count in integer arithmetic. For 3 packages,
        // that is 33, 66 and 100; for 60, it is 1, 3, 5 and so on. The end == 0 exemption applies
        // only to counts above 100, where early packages end at 0.
        for (int i = 0; i < count; ++i) {
            const int end = 100 * (i + 1) / count;
            QVERIFY2(end == 0 || progress.contains(end), qPrintable(QString::number(end)));
        }
        QCOMPARE(progress.last(), 100);
        // The last package's file proves that every package ran, not just the progress.
        QVERIFY(QFile::exists(at(QStringLiteral("p%1.txt").arg(count - 1))));
    }

    // Only an update whose version is newer than the installed one, in the project's one order
    // of versions, installs; a version the updater cannot order, the update's or the installed
    // one, is refused, signed or not.
    void versionsTheUpdaterCanOrder_data()
    {
        QTest::addColumn<QString>("offered");
        QTest::addColumn<QString>("installed");
        QTest::addColumn<QString>("refusal"); // empty: installed
        const QString notNewer = QStringLiteral("The update core %1 is not newer than");
        // The left version is offered and the right one installed. Only order > 0, left newer,
        // installs; otherwise the refusal quotes the offered version.
        for (const VersionCases::Pair &pair : VersionCases::pairs())
            QTest::addRow("%s", pair.why) << pair.left << pair.right
                                          << (pair.order > 0 ? QString() : notNewer.arg(pair.left));
        // Each invalid version is tried once as the offer over 1.0 and once as the installed
        // version under 99.0, so only the invalid side can cause the refusal. The empty string is
        // skipped.
        for (const QString &invalid : VersionCases::invalid()) {
            if (invalid.isEmpty())
                continue;
            QTest::addRow("offered %s", VersionCases::rowName(invalid).constData())
                << invalid << QStringLiteral("1.0")
                << QStringLiteral("The update core has the version %1, which cannot be ordered")
                       .arg(invalid);
            QTest::addRow("installed %s", VersionCases::rowName(invalid).constData())
                << QStringLiteral("99.0") << invalid
                << QStringLiteral("The installed version %1 of core cannot be ordered")
                       .arg(invalid);
        }
    }

    void versionsTheUpdaterCanOrder()
    {
        QFETCH(QString, offered);
        QFETCH(QString, installed);
        QFETCH(QString, refusal);
        QVERIFY(writeArchive(manifest({{".", "f.txt", "add"}}), {{"f.txt", "new"}}));
        const QString none;
        // A local Update with the row's version, since addUpdate always gives 2.0. The package's
        // fourth field is the installed version.
        const Update update(QStringLiteral("vesk"), QStringLiteral("core"), QStringLiteral("app"),
                            offered, none, none, none, none, none, none,
                            QStringLiteral("http://localhost/core.zip"), false, 0);
        const auto before = TreeSnapshot::of(root);
        installation = std::make_unique<Installation>(
            QList<Installation::Package>{
                {&update, download + QLatin1String("/core.zip"), root, installed}},
            sandbox.home());
        const bool installedNow = installation->install({});
        // The refusal must come at the start of the message, and the rollback must leave the tree
        // unchanged.
        if (refusal.isEmpty()) {
            QVERIFY2(installedNow, qPrintable(failure()));
            installation->commit();
            QCOMPARE(TestFiles::read(at(QStringLiteral("f.txt"))), QByteArray("new"));
            return;
        }
        QVERIFY(!installedNow);
        QVERIFY2(failure().startsWith(refusal), qPrintable(failure()));
        QVERIFY(rollBack());
        QCOMPARE(TreeSnapshot::difference(before, TreeSnapshot::of(root)), QString());
    }

    void manifestNamedOtherwiseIsListed()
    {
        // The archive is core-2.0.zip, so its manifest is core-2.0.xml. Not being named after the
        // component, it is listed like any other entry.
        addUpdate(QStringLiteral("core"), "app", QStringLiteral("http://localhost/core-2.0.zip"));
        QVERIFY(writeArchive(manifest({}), {}, QStringLiteral("core-2.0.zip")));
        QVERIFY(install());
        QCOMPARE(installation->package(0).entryLines(),
                 QStringList{QStringLiteral(" - core-2.0.xml")});
    }

    void actions_data()
    {
        QTest::addColumn<QByteArray>("action");
        QTest::addColumn<QByteArray>("result"); // content of the target afterwards
        // Actions match without regard to case: ADD and Add replace, and Remove deletes. An
        // unknown word such as delete, or no action, keeps the old file.
        QTest::newRow("add") << QByteArray("add") << QByteArray("new");
        QTest::newRow("ADD") << QByteArray("ADD") << QByteArray("new");
        QTest::newRow("Add") << QByteArray("Add") << QByteArray("new");
        QTest::newRow("Remove") << QByteArray("Remove") << QByteArray("<missing>");
        QTest::newRow("delete") << QByteArray("delete") << QByteArray("old");
        QTest::newRow("none") << QByteArray("") << QByteArray("old");
    }

    void actions()
    {
        QFETCH(QByteArray, action);
        QFETCH(QByteArray, result);
        QVERIFY(TestFiles::write(at(QStringLiteral("f.txt")), "old"));
        // f.txt exists with "old" before each row, and the payload always offers "new" for it.
        QVERIFY(installOne(manifest({{".", "f.txt", action}}), {{"f.txt", "new"}}));
        QCOMPARE(TestFiles::read(at(QStringLiteral("f.txt"))), result);
    }

    void grammar_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QString>("message"); // empty: installed
        QTest::addColumn<bool>("added");

        // File elements are found at any depth and below any document element, and the package
        // element's attributes are optional.
        QTest::newRow("nested file element")
            << QByteArray("<package project='vesk'><group><file path='.' name='a.txt' "
                          "action='add'/></group></package>")
            << QString() << true;
        QTest::newRow("any document element")
            << QByteArray("<manifest><file path='.' name='a.txt' action='add'/></manifest>")
            << QString() << true;
        // Element names are case-sensitive: File is not a file element, so nothing is added, but
        // the run succeeds.
        QTest::newRow("capital letters are other elements")
            << QByteArray("<package><File path='.' name='a.txt' action='add'/></package>")
            << QString() << false;
        QTest::newRow("package without attributes")
            << QByteArray("<package><file path='.' name='a.txt' action='add'/></package>")
            << QString() << true;
        // Each identity attribute that is present is compared with the update, with case
        // mattering: "Core" is not "core".
        QTest::newRow("wrong project")
            << QByteArray("<package project='other'><file path='.' name='a.txt' "
                          "action='add'/></package>")
            << QStringLiteral("Wrong project!") << false;
        QTest::newRow("wrong name") << QByteArray("<package project='vesk' name='Core'/>")
                                    << QStringLiteral("Wrong name!") << false;
        QTest::newRow("wrong type")
            << QByteArray("<package type='plugin'/>") << QStringLiteral("Wrong type!") << false;
        // The package element comes after the file element, and a.txt is still not added, so the
        // identity check completes before any file is handled.
        QTest::newRow("identity is checked before any file element")
            << QByteArray("<m><file path='.' name='a.txt' action='add'/><package "
                          "project='other'/></m>")
            << QStringLiteral("Wrong project!") << false;
        // One bad path fails the whole package, so the valid a.txt before it is not added either.
        QTest::newRow("path climbing out fails")
            << QByteArray("<package><file path='.' name='a.txt' action='add'/>"
                          "<file path='../outside' name='a.txt' action='add'/></package>")
            << QStringLiteral("Cannot install ../outside/a.txt outside the installation") << false;
        // The root is work/vesk, so ../vesk leads straight back into it, and a.txt lands in the
        // root.
        QTest::newRow("climbing out and coming back in stays in the root")
            << QByteArray("<package><file path='../vesk' name='a.txt' action='add'/></package>")
            << QString() << true;
        // sub/.. names the root even though sub does not exist.
        QTest::newRow("a step down and back up names the root")
            << QByteArray("<package><file path='sub/..' name='a.txt' action='add'/></package>")
            << QString() << true;
        // The run's own staging directory inside the root is refused as a target, like a path
        // outside.
        QTest::newRow("the run's own staging directory is no target")
            << QByteArray("<package><file path='.vesk-update/backup' name='a.txt' "
                          "action='add'/></package>")
            << QStringLiteral("Cannot install .vesk-update/backup/a.txt outside") << false;
        // The manifest is cut off in the middle of an element.
        QTest::newRow("manifest breaks off")
            << QByteArray("<package><file path='.' name='a.txt' action='add'/><file")
            << QStringLiteral("Update manifest ") << false;
        // A typo in the name attribute would make the root or the path the file to replace.
        QTest::newRow("name attribute missing")
            << QByteArray("<package><file path='.' name='a.txt' action='add'/>"
                          "<file path='lib' naze='b.txt' action='add'/></package>")
            << QStringLiteral("Update manifest ") << false;
        // An empty name would otherwise make the path itself the file to remove.
        QTest::newRow("name attribute empty")
            << QByteArray("<package><file path='.' name='a.txt' action='add'/>"
                          "<file path='.' name='' action='remove'/></package>")
            << QStringLiteral("Update manifest ") << false;
    }

    void grammar()
    {
        QFETCH(QByteArray, document);
        QFETCH(QString, message);
        QFETCH(bool, added);
        const auto before = TreeSnapshot::of(root);
        // The payload holds every name any row could pick up, including entries that look like a
        // backup, a path outside the root, and the vesk directory. Success must match an empty
        // expected message.
        QCOMPARE(installOne(document, {{"a.txt", "payload"},
                                       {"b.txt", "payload"},
                                       {".vesk-update/backup/a.txt", "payload"},
                                       {"outside/a.txt", "payload"},
                                       {"vesk/a.txt", "payload"}}),
                 message.isEmpty());
        // On success, failure() is empty, and every string starts with the empty message.
        QVERIFY2(failure().startsWith(message), qPrintable(failure()));
        QCOMPARE(QFile::exists(at(QStringLiteral("a.txt"))), added);
        // work/outside lies beside the root, and no row may create it.
        QVERIFY(!QFile::exists(work->filePath(QStringLiteral("outside/a.txt"))));
        if (!message.isEmpty()) {
            // A package that fails while it is staged has touched nothing.
            QCOMPARE(TreeSnapshot::difference(
                         before, TreeSnapshot::of(root, {QStringLiteral(".vesk-update")})),
                     QString());
            QVERIFY(rollBack());
            QVERIFY(noStagingLeft());
        }
    }

    void sameFileTwiceEndsAsTheLastElementSays_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("second");
        QTest::addColumn<QByteArray>("result");
        // The element met last decides. "add, backup only" ends with the new content: an element
        // with no action does not undo the add before it.
        QTest::newRow("add, add") << QByteArray("add") << QByteArray("add") << QByteArray("new");
        QTest::newRow("add, remove")
            << QByteArray("add") << QByteArray("remove") << QByteArray("<missing>");
        QTest::newRow("remove, add")
            << QByteArray("remove") << QByteArray("add") << QByteArray("new");
        QTest::newRow("add, backup only")
            << QByteArray("add") << QByteArray("") << QByteArray("new");
    }

    void sameFileTwiceEndsAsTheLastElementSays()
    {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, second);
        QFETCH(QByteArray, result);
        QVERIFY(TestFiles::write(at(QStringLiteral("f.txt")), "original"));
        // The second element names the same file through an empty path, which names the root as
        // "." does.
        QVERIFY(installOne(manifest({{".", "f.txt", first}, {"", "f.txt", second}}),
                           {{"f.txt", "new"}}));
        QCOMPARE(TestFiles::read(at(QStringLiteral("f.txt"))), result);
    }

    void identityPrefixOnlyRemovesTheOldFile()
    {
        // The file's name joins project, component and type with underscores. Though the manifest
        // adds it and the payload holds it, the test expects it gone after the run.
        QVERIFY(TestFiles::write(at(QStringLiteral("vesk_core_app_marker")), "old"));
        QVERIFY(installOne(manifest({{".", "vesk_core_app_marker", "add"}}),
                           {{"vesk_core_app_marker", "new"}}));
        QVERIFY(!QFile::exists(at(QStringLiteral("vesk_core_app_marker"))));
    }

    void componentsWithoutARootAreRefused_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("givenRoot");
        // An empty root, a root that does not hold the client file, and a type with no root of its
        // own. Each must be refused before anything runs.
        QTest::newRow("application without root") << QStringLiteral("app") << QString();
        QTest::newRow("application root without client")
            << QStringLiteral("app") << QStringLiteral("/nonexistent");
        QTest::newRow("unknown type") << QStringLiteral("theme") << QStringLiteral("/");
    }

    void componentsWithoutARootAreRefused()
    {
        QFETCH(QString, type);
        QFETCH(QString, givenRoot);
        const auto update = makeUpdate(QStringLiteral("core"), type.toUtf8().constData());
        QVERIFY(writeArchive(manifest({{"etc", "x", "add"}}), {{"etc/x", "x"}}));
        // Built directly, bypassing install(), so the row's root is used as given.
        Installation refused({{update.get(), download + QLatin1String("/core.zip"), givenRoot}},
                             sandbox.home());
        QVERIFY(!refused.install({}));
        QVERIFY(refused.package(0).isRefused());
        QCOMPARE(refused.failure().message(), QStringLiteral("Cannot run update!"));
        QVERIFY(refused.rollBack({}).isEmpty());
        // The unknown-type row names "/" as its root. An existing /etc/x is allowed only if it
        // does not hold the payload "x".
        QVERIFY(!QFile::exists(QStringLiteral("/etc/x")) ||
                TestFiles::read(QStringLiteral("/etc/x")) != "x");
    }

    void pluginInstallsBelowHome()
    {
        addUpdate(QStringLiteral("chat"), "plugin");
        QVERIFY(writeArchive(
            PackageBuilder::manifest("vesk", "chat", "plugin", {{".", "chat.so", "add"}}),
            {{"chat.so", "plugin"}}, QStringLiteral("chat.zip")));
        QVERIFY(install());
        // A plug-in's files go directly below the plug-in root in the sandbox home, not below
        // root.
        QCOMPARE(TestFiles::read(plugins() + QLatin1String("chat.so")), QByteArray("plugin"));
        QVERIFY(noStagingLeft());
    }

    // A directory of the installation that is a symbolic link is followed while it stays inside
    // the root; one that leads out fails the package before anything is touched, naming the
    // file, instead of leaving the file out without a word.
    void linkedDirectoriesInTheRoot_data()
    {
        QTest::addColumn<QString>("linkTarget"); // relative to the work directory
        QTest::addColumn<bool>("installed");
        // Each row's link target is a directory, created under the work directory, to which
        // root/lib becomes a symbolic link.
        QTest::newRow("link out of the root") << QStringLiteral("elsewhere") << false;
        // "vesk-other" begins with the text of the root "vesk" but lies beside it.
        QTest::newRow("link beside the root") << QStringLiteral("vesk-other") << false;
        // lib64 is created inside the root, so root/lib leads to a directory of the installation.
        QTest::newRow("link inside the root") << QStringLiteral("vesk/lib64") << true;
    }

    void linkedDirectoriesInTheRoot()
    {
        QFETCH(QString, linkTarget);
        QFETCH(bool, installed);
        const QString target = work->filePath(linkTarget);
        QVERIFY(QDir().mkpath(target));
        QVERIFY(QFile::link(target, at(QStringLiteral("lib"))));
        // ok.txt comes before the linked file in the manifest. It still must not be added when the
        // link leads out, so the whole package fails before anything changes.
        QCOMPARE(installOne(manifest({{".", "ok.txt", "add"}, {"lib", "libvesk.so", "add"}}),
                            {{"lib/libvesk.so", "library"}, {"ok.txt", "ok"}}),
                 installed);
        QCOMPARE(TestFiles::read(target + QLatin1String("/libvesk.so")),
                 installed ? QByteArray("library") : QByteArray("<missing>"));
        QCOMPARE(QFile::exists(at(QStringLiteral("ok.txt"))), installed);
        // The message names the file by its manifest path and the root by its full path.
        if (!installed)
            QCOMPARE(failure(), QStringLiteral("Cannot install lib/libvesk.so outside the "
                                               "installation root %1!")
                                    .arg(root));
    }

    // An entry named like a backup directory must not become the backup that a rollback
    // restores.
    void archiveCannotWriteIntoItsBackups()
    {
        QVERIFY(TestFiles::write(at(QStringLiteral("lib/libvesk.so")), "original"));
        // Entries named unwind/lib/libvesk.so and backup/0 are in the archive but not in the
        // manifest. The listed file must still be the one installed.
        QVERIFY(installOne(manifest({{"lib", "libvesk.so", "add"}}),
                           {{"unwind/lib/libvesk.so", "planted"},
                            {"backup/0", "planted"},
                            {"lib/libvesk.so", "new"}}));
        QCOMPARE(TestFiles::read(at(QStringLiteral("lib/libvesk.so"))), QByteArray("new"));
    }

    // Entry names are UTF-8 when the entry says so and Latin-1 otherwise.
    void nonAsciiNames_data()
    {
        // Every row installs as a plug-in, so the files land below plugins().
        QTest::addColumn<QString>("component");
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("utf8Flag");
        QTest::newRow("UTF-8 entry")
            << QStringLiteral("core") << QString::fromUtf8("żółw/é.txt") << true;
        QTest::newRow("Latin-1 entry")
            << QStringLiteral("core") << QString::fromUtf8("é.txt") << false;
        QTest::newRow("component café")
            << QString::fromUtf8("café") << QString::fromUtf8("café.so") << true;
    }

    void nonAsciiNames()
    {
        QFETCH(QString, component);
        QFETCH(QString, file);
        QFETCH(bool, utf8Flag);
        addUpdate(component, "plugin");
        // "żółw/é.txt" gives path "żółw" and name "é.txt". With no slash, the path is "." and
        // mid(0) is the whole name.
        const int slash = file.lastIndexOf(QLatin1Char('/'));
        const QByteArray path = slash < 0 ? QByteArray(".") : file.left(slash).toUtf8();
        PackageBuilder builder;
        // addUtf8 marks the entry as UTF-8, while add() writes the Latin-1 bytes unmarked; the
        // installer must decode each by its flag.
        if (utf8Flag)
            builder.addUtf8(file, "payload");
        else
            builder.add(file.toLatin1(), "payload");
        // The manifest entry is UTF-8 as well, so the component "café" finds its "café.xml".
        builder.addUtf8(component + QLatin1String(".xml"),
                        PackageBuilder::manifest("vesk", component.toUtf8(), "plugin",
                                                 {{path, file.mid(slash + 1).toUtf8(), "add"}}));
        QVERIFY(builder.write(download + QLatin1Char('/') + component + QLatin1String(".zip")));
        QVERIFY2(install(), qPrintable(failure()));
        QCOMPARE(TestFiles::read(plugins() + file), QByteArray("payload"));
        // The log line carries the decoded name, not the archive's raw bytes.
        QCOMPARE(installation->package(0).entryLines(), QStringList{QLatin1String(" - ") + file});
    }

    // The manifest is named after the archive's file name, wherever the link puts the archive.
    void archiveInSubDirectoryOfTheLink()
    {
        // The link's path, /updates/1.1/core.zip, puts the archive two directories below download;
        // its manifest is still core.xml.
        addUpdate(QStringLiteral("core"), "app",
                  QStringLiteral("http://localhost/updates/1.1/core.zip"));
        QVERIFY(QDir().mkpath(download + QLatin1String("/updates/1.1")));
        QVERIFY(writeArchive(manifest({{".", "a.txt", "add"}}), {{"a.txt", "x"}},
                             QStringLiteral("updates/1.1/core.zip")));
        QVERIFY2(install(), qPrintable(failure()));
        QCOMPARE(TestFiles::read(at(QStringLiteral("a.txt"))), QByteArray("x"));
    }

    void hostileArchivesAreRefused_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("utf8Flag");
        // Names that climb out, are absolute, are too long (300 bytes, or 256 bytes in UTF-8), or
        // hold a control character. Each must stop extraction.
        QTest::newRow("climbs out") << QStringLiteral("../../escaped.txt") << false;
        QTest::newRow("climbs out below") << QStringLiteral("sub/../../../escaped.txt") << false;
        QTest::newRow("absolute") << QStringLiteral("/tmp/escaped.txt") << false;
        QTest::newRow("name of 300 bytes") << QString(300, QLatin1Char('n')) << false;
        QTest::newRow("UTF-8 name of 256 bytes")
            << QString(128, QChar(0x017c)) << true; // 128 times "ż"
        QTest::newRow("UTF-8 name climbing out")
            << QString::fromUtf8("ż/../../escaped.txt") << true;
        QTest::newRow("control character") << QStringLiteral("bell\a.txt") << false;
    }

    void hostileArchivesAreRefused()
    {
        QFETCH(QString, entry);
        QFETCH(bool, utf8Flag);
        PackageBuilder builder;
        // The manifest lists no files, so the refusal comes from the archive entry alone.
        builder.add("core.xml", manifest({}));
        if (utf8Flag)
            builder.addUtf8(entry, "evil");
        else
            builder.add(entry.toLatin1(), "evil");
        QVERIFY(builder.write(download + QLatin1String("/core.zip")));
        addUpdate(QStringLiteral("core"));
        QVERIFY(!install());
        QVERIFY2(failure().startsWith(QStringLiteral("Cannot extract update file (")),
                 qPrintable(failure()));
        // Neither escape target may exist afterwards: beside the work directory, or the absolute
        // path.
        QVERIFY(!QFile::exists(work->filePath(QStringLiteral("escaped.txt"))));
        QVERIFY(!QFile::exists(QStringLiteral("/tmp/escaped.txt")));
    }

    void brokenArchives_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("systemError");
        // Only the clash row must carry a system error, since it comes from the file system and
        // not from the archive's content.
        QTest::newRow("missing") << QStringLiteral("missing")
                                 << QStringLiteral("Unable to open update archive") << false;
        QTest::newRow("not a zip") << QStringLiteral("garbage")
                                   << QStringLiteral("Unable to open update archive") << false;
        QTest::newRow("checksum") << QStringLiteral("crc")
                                  << QStringLiteral("Cannot read file from archive!") << false;
        // a%2 is a file, so a%2/b cannot be created. The message must keep "%2" literally in the
        // name.
        QTest::newRow("file where a directory must be")
            << QStringLiteral("clash") << QStringLiteral("Cannot create file a%2/b (") << true;
        QTest::newRow("no manifest")
            << QStringLiteral("nomanifest") << QStringLiteral("Update manifest ") << false;
        // The manifest names "absent", which the archive does not hold.
        QTest::newRow("payload missing")
            << QStringLiteral("nopayload") << QStringLiteral("Cannot copy file ") << false;
        QTest::newRow("empty archive")
            << QStringLiteral("empty") << QStringLiteral("Unable to open update archive") << false;
    }

    void brokenArchives()
    {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        QFETCH(bool, systemError);
        const QString archive = download + QLatin1String("/core.zip");
        PackageBuilder builder;
        // The "missing" row writes nothing, so core.zip does not exist.
        if (kind == QLatin1String("garbage"))
            QVERIFY(TestFiles::write(archive, "<html>404</html>"));
        else if (kind == QLatin1String("crc"))
            QVERIFY(builder.add("core.xml", manifest({})).addCorrupt("f", "data").write(archive));
        else if (kind == QLatin1String("clash"))
            QVERIFY(builder.add("a%2", "file").add("a%2/b", "x").write(archive));
        else if (kind == QLatin1String("nomanifest"))
            QVERIFY(builder.add("other.xml", manifest({})).write(archive));
        else if (kind == QLatin1String("nopayload"))
            QVERIFY(builder.add("core.xml", manifest({{".", "absent", "add"}})).write(archive));
        else if (kind == QLatin1String("empty"))
            QVERIFY(builder.write(archive));
        const auto before = TreeSnapshot::of(root);
        addUpdate(QStringLiteral("core"));
        QVERIFY(!install());
        QVERIFY2(failure().startsWith(message), qPrintable(failure()));
        QCOMPARE(!installation->failure().systemError.isEmpty(), systemError);
        // Staging is excluded from the snapshot because the rollback that removes it is not run
        // here.
        QCOMPARE(TreeSnapshot::difference(before,
                                          TreeSnapshot::of(root, {QStringLiteral(".vesk-update")})),
                 QString());
    }

    void directoryInPlaceOfAFileFailsBeforeAnythingIsTouched()
    {
        QVERIFY(TestFiles::write(at(QStringLiteral("first.txt")), "first"));
        QVERIFY(QDir().mkpath(at(QStringLiteral("dir.txt/inner"))));
        // first.txt is removed first in the manifest. The test expects it intact when the second
        // element, a directory, cannot be backed up.
        QVERIFY(
            !installOne(manifest({{".", "first.txt", "remove"}, {".", "dir.txt", "remove"}}), {}));
        QVERIFY2(failure().startsWith(QStringLiteral("Cannot back up file ")),
                 qPrintable(failure()));
        QCOMPARE(TestFiles::read(at(QStringLiteral("first.txt"))), QByteArray("first"));
        // The directory keeps its content, so nothing below it was removed either.
        QVERIFY(QFileInfo(at(QStringLiteral("dir.txt/inner"))).isDir());
    }

    void staleStagingIsNeverRestored()
    {
        // Leaves a backup and a staged payload in the application's staging, as an earlier run
        // could have left them.
        const QString staging = Installation::applicationStaging(root);
        QVERIFY(TestFiles::write(staging + QLatin1String("/backup/0"), "stale"));
        QVERIFY(TestFiles::write(staging + QLatin1String("/0-core/files/f.txt"), "stale payload"));
        QVERIFY(TestFiles::write(at(QStringLiteral("f.txt")), "current"));
        addUpdate(QStringLiteral("core"));
        // "missing" is not in the payload, so the run fails and rollBack() runs with the stale
        // files present.
        QVERIFY(writeArchive(manifest({{".", "f.txt", "add"}, {".", "missing", "add"}}),
                             {{"f.txt", "new"}}));
        QVERIFY(!install());
        QVERIFY(rollBack());
        // f.txt must keep its current content, not the stale backup's.
        QCOMPARE(TestFiles::read(at(QStringLiteral("f.txt"))), QByteArray("current"));
    }

    // The rollback of a run that changed the installation: what was replaced or removed comes
    // back byte for byte with its mode, what was added goes, links come back as the same links.
    void rollbackRestoresTheTreeExactly()
    {
        // Two modes to restore: ReadWrite, and ReadWrite with owner execute, both different from
        // the root's.
        QVERIFY(TestFiles::write(at(QStringLiteral("lib/a.so")), "old a", ReadWrite));
        QVERIFY(TestFiles::write(at(QStringLiteral("data/b.txt")), "old b",
                                 ReadWrite | QFile::ExeOwner | QFile::ExeUser));
        // A relative link to a.so and a dangling link; both must come back as links with the same
        // targets.
        QVERIFY(QFile::link(QStringLiteral("a.so"), at(QStringLiteral("lib/current.so"))));
        QVERIFY(QFile::link(QStringLiteral("gone.so"), at(QStringLiteral("lib/dangling.so"))));
        const auto before = TreeSnapshot::of(root);
        addUpdate(QStringLiteral("core"));
        addUpdate(QStringLiteral("chat"), "plugin");
        // Replaces a.so, removes b.txt, turns the link current.so into a file, removes the
        // dangling link, and adds c.so two new directories deep.
        QVERIFY(writeArchive(manifest({{"lib", "a.so", "add"},
                                       {"data", "b.txt", "remove"},
                                       {"lib", "current.so", "add"},
                                       {"lib", "dangling.so", "remove"},
                                       {"lib/new/deeper", "c.so", "add"}}),
                             {{"lib/a.so", "new a"},
                              {"lib/current.so", "a file now"},
                              {"lib/new/deeper/c.so", "new c"}}));
        QVERIFY(writeArchive(
            PackageBuilder::manifest("vesk", "chat", "plugin", {{".", "chat.so", "add"}}),
            {{"chat.so", "chat"}}, QStringLiteral("chat.zip")));
        // The plug-in fails once the application's package has been applied: its staged file
        // is gone when its turn comes.
        const QString stagedChat =
            Installation::homeStaging(sandbox.home()) + QLatin1String("/1-chat/files/chat.so");
        bool applied = false;
        QList<Installation::Package> packages;
        for (const auto &update : updates)
            packages.append(
                {update.get(), download + QUrl(update->getLink()).path(), rootOf(*update)});
        installation = std::make_unique<Installation>(packages, sandbox.home());
        // Called between the installer's steps. Once c.so holds its new content, the application's
        // package is in place, and the staged plug-in file is removed.
        installation->setHook([&] {
            applied = TestFiles::read(at(QStringLiteral("lib/new/deeper/c.so"))) == "new c";
            if (applied)
                QFile::remove(stagedChat);
        });
        QVERIFY(!installation->install({}));
        QVERIFY(applied);
        // Package 1, the plug-in, failed; current.so still being a file shows that package 0 was
        // applied before that.
        QCOMPARE(installation->failedPackage(), 1);
        QVERIFY(failure().startsWith(QStringLiteral("Cannot create file ")));
        QCOMPARE(TestFiles::read(at(QStringLiteral("lib/current.so"))), QByteArray("a file now"));

        QList<int> told;
        // The callback reports packages as they are undone, last first: {1, 0}.
        QVERIFY(installation->rollBack([&told](int package) { told.append(package); }).isEmpty());
        QCOMPARE(told, (QList<int>{1, 0}));
        QCOMPARE(TreeSnapshot::difference(before, TreeSnapshot::of(root)), QString());
        // Failing the plug-in must not leave even its root below the home.
        QVERIFY(!QFileInfo::exists(plugins()));
        QVERIFY(noStagingLeft());
    }

    // A root with another file system mounted below it: what lands there is staged and backed
    // up on that file system, so that applying and undoing stay renames, and a rollback, or the
    // recovery of an interrupted run, puts back exactly what was there.
    void rootSpanningFileSystems_data()
    {
        // Each ending is tried with a file added to an existing directory and with one that needs
        // new directories on the mounted file system.
        QTest::addColumn<QString>("ending"); // "installed", "rolled back" or "recovered"
        QTest::addColumn<bool>("newDirectory");
        for (const char *ending : {"installed", "rolled back", "recovered"}) {
            QTest::addRow("%s, files replaced, added and removed", ending) << ending << false;
            QTest::addRow("%s, a new directory", ending) << ending << true;
        }
    }

    void rootSpanningFileSystems()
    {
        // Without VESK_OWN_MOUNTS, the test skips, since mounting needs a mount namespace of its
        // own.
        if (qEnvironmentVariableIsEmpty("VESK_OWN_MOUNTS"))
            QSKIP("needs a mount namespace of its own (tst_package_mounts)");
        QFETCH(QString, ending);
        QFETCH(bool, newDirectory);
        const QString mounted = at(QStringLiteral("plugins"));
        QVERIFY(QDir().mkpath(mounted));
        // A 4 MiB tmpfs at root/plugins; mount() returns 0 on success.
        QCOMPARE(::mount("tmpfs", QFile::encodeName(mounted).constData(), "tmpfs", 0, "size=4m"),
                 0);
        // Detaches the mount when the function returns, including when a QVERIFY returns early.
        const auto unmount =
            qScopeGuard([&] { ::umount2(QFile::encodeName(mounted).constData(), MNT_DETACH); });
        QVERIFY(TestFiles::write(at(QStringLiteral("plugins/a.so")), "old a", ReadWrite));
        QVERIFY(TestFiles::write(at(QStringLiteral("plugins/old.so")), "old"));
        QVERIFY(TestFiles::write(at(QStringLiteral("core.txt")), "old core"));
        const auto before = TreeSnapshot::of(root);
        // In the new-directory rows, the added file needs plugins/sub/dir, which does not exist
        // yet.
        const QByteArray added = newDirectory ? "plugins/sub/dir/c.so" : "plugins/c.so";
        const QByteArray addedPath = newDirectory ? "plugins/sub/dir" : "plugins";
        addUpdate(QStringLiteral("core"));
        QVERIFY(writeArchive(manifest({{"plugins", "a.so", "add"},
                                       {"plugins", "old.so", "remove"},
                                       {addedPath, "c.so", "add"},
                                       {".", "core.txt", "add"}}),
                             {{"plugins/a.so", "new a"}, {added, "new c"}, {"core.txt", "core"}}));
        addUpdate(QStringLiteral("chat"), "plugin");
        QVERIFY(writeArchive(
            PackageBuilder::manifest("vesk", "chat", "plugin", {{".", "chat.so", "add"}}),
            {{"chat.so", "chat"}}, QStringLiteral("chat.zip")));
        QList<Installation::Package> packages;
        for (const auto &update : updates)
            packages.append(
                {update.get(), download + QUrl(update->getLink()).path(), rootOf(*update)});
        installation = std::make_unique<Installation>(packages, sandbox.home());
        const QString lastChange = at(QStringLiteral("core.txt"));
        const QString stagedChat =
            Installation::homeStaging(sandbox.home()) + QLatin1String("/1-chat/files/chat.so");
        // core.txt is the last element of the application's manifest, so "core" in it means the
        // whole package is applied.
        installation->setHook([&] {
            // Every file of the application's package is in place: the run is interrupted
            // here, or the plug-in's package fails, before the run is marked done.
            if (TestFiles::read(lastChange) != "core")
                return;
            if (ending == QLatin1String("recovered"))
                throw std::runtime_error("the process ends here");
            if (ending == QLatin1String("rolled back"))
                QFile::remove(stagedChat);
        });
        bool interrupted = false;
        // The exception thrown from the hook leaves install() and is caught here, leaving the run
        // unfinished, with no rollback called.
        try {
            if (ending == QLatin1String("installed")) {
                QVERIFY2(installation->install({}), qPrintable(failure()));
                installation->commit();
            } else {
                installation->install({});
            }
        } catch (const std::runtime_error &) {
            interrupted = true;
        }
        if (ending == QLatin1String("installed")) {
            QCOMPARE(TestFiles::read(at(QStringLiteral("plugins/a.so"))), QByteArray("new a"));
            QCOMPARE(TestFiles::read(at(QString::fromLatin1(added))), QByteArray("new c"));
            QVERIFY(!QFileInfo::exists(at(QStringLiteral("plugins/old.so"))));
            // Nothing is left of the staging on the mounted file system.
            QVERIFY(!QFileInfo::exists(at(QStringLiteral("plugins/.vesk-update"))));
            QVERIFY(noStagingLeft());
            return;
        }
        if (ending == QLatin1String("rolled back")) {
            QCOMPARE(installation->failedPackage(), 1);
            // The added file is still in place before the rollback, so the rollback is what
            // removes it.
            QCOMPARE(TestFiles::read(at(QString::fromLatin1(added))), QByteArray("new c"));
            QCOMPARE(installation->rollBack({}), QList<int>{});
        } else {
            QVERIFY(interrupted);
            // The Installation is destroyed first, as after a process that ended, and recovery
            // works only from the sandbox home and the root.
            installation.reset();
            QCOMPARE(Installation::recover(sandbox.home(), root), Recovery::Outcome::RolledBack);
        }
        QCOMPARE(TreeSnapshot::difference(before, TreeSnapshot::of(root)), QString());
        // The plug-in must not be installed after either the rollback or recovery.
        QVERIFY(!QFileInfo::exists(plugins() + QLatin1String("chat.so")));
        QVERIFY(noStagingLeft());
    }

    // A rollback that cannot put a file back says so and leaves the file that stands there.
    void rollbackWithALostBackupIsIncomplete()
    {
        QVERIFY(TestFiles::write(at(QStringLiteral("f.txt")), "old"));
        QVERIFY(TestFiles::write(at(QStringLiteral("g.txt")), "old g"));
        addUpdate(QStringLiteral("core"));
        QVERIFY(writeArchive(manifest({{".", "f.txt", "add"}, {".", "g.txt", "add"}}),
                             {{"f.txt", "new"}, {"g.txt", "new g"}}));
        QList<Installation::Package> packages{
            {updates.front().get(), download + QLatin1String("/core.zip"), root}};
        installation = std::make_unique<Installation>(packages, sandbox.home());
        const QString backups = Installation::applicationStaging(root) + QLatin1String("/backup");
        int changes = 0;
        // Counts calls to the hook; the third call removes f.txt's backup, /0, and g.txt's staged
        // file.
        installation->setHook([&] {
            // After staging, the journal and the first file: the backup of f.txt is lost, and
            // g.txt's staged file too, so that the installation fails.
            if (++changes == 3) {
                QFile::remove(backups + QLatin1String("/0"));
                QFile::remove(Installation::applicationStaging(root) +
                              QLatin1String("/0-core/files/g.txt"));
            }
        });
        QVERIFY(!installation->install({}));
        // The list {0} reports that package 0 could not be fully undone.
        QCOMPARE(installation->rollBack({}), QList<int>{0});
        // Without its backup, f.txt keeps the new content, while g.txt, never replaced, keeps its
        // old one.
        QCOMPARE(TestFiles::read(at(QStringLiteral("f.txt"))), QByteArray("new"));
        QCOMPARE(TestFiles::read(at(QStringLiteral("g.txt"))), QByteArray("old g"));
        // backupsOf points to the backup directory so the remaining backups can be found.
        QCOMPARE(installation->backupsOf(0), QDir::cleanPath(backups));
        // The journal under the home staging remains after the incomplete rollback.
        QVERIFY(
            QFileInfo::exists(Transaction::journalPath(Installation::homeStaging(sandbox.home()))));
    }

    // The installation on a file system that runs out of room or of inodes at every point in
    // turn: it installs, or it fails saying so and, rolled back, leaves the tree as it was. Both
    // staging and applying are reached by some of the points.
    void fullDiskLeavesTheTreeAsItWas_data()
    {
        QTest::addColumn<bool>("inodes"); // run out of inodes rather than of bytes
        QTest::newRow("bytes") << false;
        QTest::newRow("inodes") << true;
    }

    void fullDiskLeavesTheTreeAsItWas()
    {
        QFETCH(bool, inodes);
        struct statvfs fs;
        QVERIFY(::statvfs(QFile::encodeName(work->path()).constData(), &fs) == 0);
        // Skips when the file system holding work is larger than 64 MiB; filling it to the last
        // bytes would take too long otherwise.
        if (quint64(fs.f_blocks) * fs.f_frsize > 64 * 1024 * 1024)
            QSKIP("needs TMPDIR on a small file system (tst_package_fulldisk)");
        QList<QPair<QByteArray, QByteArray>> payload;
        QList<QList<QByteArray>> files;
        // 12 files replaced in lib and 12 added in new/dir, 6000 bytes each: 144000 bytes of
        // payload in 24 entries.
        for (int i = 0; i < 12; ++i) {
            const QByteArray name = "f" + QByteArray::number(i);
            QVERIFY(TestFiles::write(at(QLatin1String("lib/") + QLatin1String(name)), "old"));
            payload.append({"lib/" + name, QByteArray(6000, 'n')});
            payload.append({"new/dir/" + name, QByteArray(6000, 'a')});
            files.append({"lib", name, "add"});
            files.append({"new/dir", name, "add"});
        }
        addUpdate(QStringLiteral("core"));
        QVERIFY(writeArchive(manifest(files), payload));
        // cp -a keeps modes and timestamps, so every level starts from an identical tree.
        const QString pristine = work->filePath(QStringLiteral("pristine"));
        QVERIFY(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), root, pristine}) ==
                0);
        const auto before = TreeSnapshot::of(root);
        const QString filler = work->filePath(QStringLiteral("filler"));
        QSet<QString> phases;
        // Each level restores the root and fills the file system until level * 4096 bytes, or
        // level inodes, are left. The room therefore grows one step per level until the install
        // succeeds. The level < 400 check bounds the loop.
        for (int level = 0;; ++level) {
            QDir(filler).removeRecursively();
            QDir(root).removeRecursively();
            QVERIFY(QProcess::execute(QStringLiteral("cp"),
                                      {QStringLiteral("-a"), pristine, root}) == 0);
            QVERIFY(fill(filler, inodes ? level : level * 4096, inodes));
            const bool installed = install();
            if (installed) {
                // f11 under new/dir is the last file of the package, so its presence shows the
                // whole run completed.
                QCOMPARE(TestFiles::read(at(QStringLiteral("new/dir/f11"))), QByteArray(6000, 'a'));
                break;
            }
            // Refused by the space check, or stopped by the file system itself.
            const bool checked =
                failure().startsWith(QStringLiteral("There is not enough free space in "));
            QVERIFY2(checked || installation->failure().systemError.contains(
                                    QStringLiteral("No space left on device")),
                     qPrintable(failure()));
            // A failure whose first argument lies under .vesk-update happened while staging; any
            // other system error happened while applying.
            const bool staging =
                installation->failure().arguments.value(0).contains(QStringLiteral(".vesk-update"));
            phases.insert(checked   ? QStringLiteral("space check")
                          : staging ? QStringLiteral("staging")
                                    : QStringLiteral("applying"));
            // After every failure, the rollback must be complete and the tree must equal the one
            // before.
            QVERIFY(rollBack());
            const QString difference = TreeSnapshot::difference(before, TreeSnapshot::of(root));
            QVERIFY2(difference.isEmpty(),
                     qPrintable(QStringLiteral("%1 free: %2").arg(level).arg(difference)));
            QVERIFY(noStagingLeft());
            QVERIFY(level < 400);
        }
        // The bytes row must reach the space check, and the inodes row must fail both while
        // staging and while applying.
        QVERIFY2(
            phases.contains(inodes ? QStringLiteral("staging") : QStringLiteral("space check")),
            qPrintable(phases.values().join(QLatin1Char(','))));
        if (inodes)
            QVERIFY2(phases.contains(QStringLiteral("applying")),
                     qPrintable(phases.values().join(QLatin1Char(','))));
    }

    // An archive of a few kilobytes that inflates to far more than there is room for is refused
    // by the space check, before anything is staged, instead of filling the disk.
    void archiveLargerThanTheRoomIsRefusedBeforeStaging()
    {
        // On a file system of 64 MiB or less, the 64 MiB payload can never fit.
        if (QStorageInfo(work->path()).bytesTotal() > 64 * 1024 * 1024)
            QSKIP("needs TMPDIR on a small file system (tst_package_fulldisk)");
        addUpdate(QStringLiteral("core"));
        QVERIFY(writeArchive(manifest({{".", "zeros", "add"}}),
                             {{"zeros", QByteArray(64 * 1024 * 1024, '\0')}}));
        // The zeros compress to under 1 MiB, so only the sizes inside the archive reveal the
        // problem.
        QVERIFY(QFileInfo(download + QLatin1String("/core.zip")).size() < 1024 * 1024);
        const auto before = TreeSnapshot::of(root);
        QVERIFY(!install());
        QVERIFY2(failure().startsWith(
                     QStringLiteral("There is not enough free space in %1: ").arg(root)),
                 qPrintable(failure()));
        // No staging directory may have been created, as the refusal comes before staging.
        QVERIFY(!QFileInfo::exists(Installation::applicationStaging(root)));
        QCOMPARE(TreeSnapshot::difference(before, TreeSnapshot::of(root)), QString());
    }

    void emptyPathNamesTheRoot()
    {
        QVERIFY(TestFiles::write(at(QStringLiteral("top.txt")), "old"));
        // An empty path names the root, as "." does.
        QVERIFY(installOne(manifest({{"", "top.txt", "add"}}), {{"top.txt", "new"}}));
        QCOMPARE(TestFiles::read(at(QStringLiteral("top.txt"))), QByteArray("new"));
    }
};

// A main() without a GUI application. The .moc include is needed because the Q_OBJECT class is
// declared in this .cpp file.
QTEST_GUILESS_MAIN(TestPackage)
#include "tst_package.moc"
