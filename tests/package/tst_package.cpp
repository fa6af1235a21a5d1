#include "MessageBoxAnswerer.h"
#include "PackageBuilder.h"
#include "Sandbox.h"
#include "TestFiles.h"

#include "Update.h"
#include "VeskUpdatePackage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

constexpr QFile::Permissions ReadWrite =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser;
constexpr QFile::Permissions Directory =
    ReadWrite | QFile::ExeOwner | QFile::ExeUser | QFile::ReadGroup | QFile::ExeGroup;

} // namespace

class TestPackage : public QObject
{
    Q_OBJECT

private:
    Sandbox sandbox;
    std::unique_ptr<QTemporaryDir> work;
    QString root;     // the application's installation root
    QString download; // the download directory
    std::unique_ptr<Update> update;
    std::unique_ptr<MessageBoxAnswerer> boxes;

    void makeUpdate(const char *type = "app", const char *name = "core",
                    const char *link = "http://localhost/core.zip", const char *project = "vesk")
    {
        const auto text = [](const char *utf8) { return QString::fromUtf8(utf8); };
        const QString none;
        update =
            std::make_unique<Update>(text(project), text(name), text(type), QStringLiteral("2.0"),
                                     none, none, none, none, none, none, text(link), false, 0);
    }

    std::unique_ptr<VeskUpdatePackage> package(const QStringList &arguments)
    {
        return std::make_unique<VeskUpdatePackage>(update.get(), arguments);
    }

    std::unique_ptr<VeskUpdatePackage> appPackage()
    {
        return package({QStringLiteral("vesk-updater"), QStringLiteral("-root"), root});
    }

    // The archive core.zip with its manifest core.xml and the given payload entries.
    bool writeArchive(const QByteArray &manifest,
                      const QList<QPair<QByteArray, QByteArray>> &payload,
                      const QString &name = QStringLiteral("core.zip"))
    {
        PackageBuilder builder;
        for (const auto &entry : payload)
            builder.add(entry.first, entry.second);
        builder.add(QFileInfo(name).completeBaseName().toLatin1() + ".xml", manifest);
        return builder.write(download + QLatin1Char('/') + name);
    }

    static QByteArray manifest(const QList<QList<QByteArray>> &files)
    {
        return PackageBuilder::manifest("vesk", "core", "app", files);
    }

    bool install(VeskUpdatePackage &p, QStringList *entries = nullptr, QString *error = nullptr)
    {
        QString failure;
        QStringList lines;
        const bool ok = p.install(download, failure, lines);
        if (entries)
            *entries = lines;
        if (error)
            *error = failure;
        return ok;
    }

    QString at(const QString &relative) const { return root + QLatin1Char('/') + relative; }

private slots:
    void init()
    {
        work = std::make_unique<QTemporaryDir>();
        root = work->filePath(QStringLiteral("vesk"));
        download = work->filePath(QStringLiteral("vupdates"));
        QVERIFY(QDir().mkpath(download));
        QVERIFY(TestFiles::write(at(QStringLiteral("vesk")), "client"));
        QVERIFY(QFile::setPermissions(root, Directory));
        makeUpdate();
        boxes = std::make_unique<MessageBoxAnswerer>();
    }

    void cleanup()
    {
        boxes.reset();
        work.reset();
    }

    void installsAddsReplacesRemovesAndBacksUp()
    {
        QVERIFY(TestFiles::write(at(QStringLiteral("lib/old.so")), "old library", ReadWrite));
        QVERIFY(TestFiles::write(at(QStringLiteral("obsolete.txt")), "obsolete"));
        QVERIFY(TestFiles::write(at(QStringLiteral("kept.cfg")), "settings"));
        QVERIFY(writeArchive(manifest({{"lib", "old.so", "add"},
                                       {"lib/new", "fresh.so", "add"},
                                       {".", "obsolete.txt", "remove"},
                                       {".", "kept.cfg", ""}}),
                             {{"lib/old.so", "new library"}, {"lib/new/fresh.so", "fresh"}}));
        auto p = appPackage();
        QStringList entries;
        QVERIFY(install(*p, &entries));
        QVERIFY(boxes->seen().isEmpty());

        QCOMPARE(TestFiles::read(at(QStringLiteral("lib/old.so"))), QByteArray("new library"));
        QCOMPARE(QFile::permissions(at(QStringLiteral("lib/old.so"))), Directory);
        QCOMPARE(TestFiles::read(at(QStringLiteral("lib/new/fresh.so"))), QByteArray("fresh"));
        QVERIFY(!QFile::exists(at(QStringLiteral("obsolete.txt"))));
        QCOMPARE(TestFiles::read(at(QStringLiteral("kept.cfg"))), QByteArray("settings"));

        const QString backup = download + QLatin1String("/core/unwind/");
        QCOMPARE(TestFiles::read(backup + QLatin1String("lib/old.so")), QByteArray("old library"));
        QCOMPARE(QFile::permissions(backup + QLatin1String("lib/old.so")), ReadWrite);
        QCOMPARE(TestFiles::read(backup + QLatin1String("./obsolete.txt")), QByteArray("obsolete"));
        QCOMPARE(TestFiles::read(backup + QLatin1String("./kept.cfg")), QByteArray("settings"));
        QVERIFY(!QFile::exists(backup + QLatin1String("lib/new/fresh.so")));

        // Archive order; the manifest named after the component stays out of the log.
        QCOMPARE(entries, (QStringList{QStringLiteral(" - lib/old.so"),
                                       QStringLiteral(" - lib/new/fresh.so")}));
    }

    void manifestNamedOtherwiseIsListed()
    {
        makeUpdate("app", "core", "http://localhost/core-2.0.zip");
        QVERIFY(writeArchive(manifest({}), {}, QStringLiteral("core-2.0.zip")));
        auto p = appPackage();
        QStringList entries;
        QVERIFY(install(*p, &entries));
        QCOMPARE(entries, QStringList{QStringLiteral(" - core-2.0.xml")});
    }

    void actions_data()
    {
        QTest::addColumn<QByteArray>("action");
        QTest::addColumn<QByteArray>("result"); // content of the target afterwards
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
        QVERIFY(writeArchive(manifest({{".", "f.txt", action}}), {{"f.txt", "new"}}));
        auto p = appPackage();
        QVERIFY(install(*p));
        QCOMPARE(TestFiles::read(at(QStringLiteral("f.txt"))), result);
        QCOMPARE(TestFiles::read(download + QLatin1String("/core/unwind/./f.txt")),
                 QByteArray("old"));
    }

    void grammar_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<bool>("installed");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("added");

        QTest::newRow("nested file element")
            << QByteArray("<package project='vesk'><group><file path='.' name='a.txt' "
                          "action='add'/></group></package>")
            << true << QString() << true;
        QTest::newRow("any document element")
            << QByteArray("<manifest><file path='.' name='a.txt' action='add'/></manifest>") << true
            << QString() << true;
        QTest::newRow("capital letters are other elements")
            << QByteArray("<package><File path='.' name='a.txt' action='add'/></package>") << true
            << QString() << false;
        QTest::newRow("package without attributes")
            << QByteArray("<package><file path='.' name='a.txt' action='add'/></package>") << true
            << QString() << true;
        QTest::newRow("wrong project")
            << QByteArray("<package project='other'><file path='.' name='a.txt' "
                          "action='add'/></package>")
            << false << QStringLiteral("Wrong project!") << false;
        QTest::newRow("wrong name") << QByteArray("<package project='vesk' name='Core'/>") << false
                                    << QStringLiteral("Wrong name!") << false;
        QTest::newRow("wrong type") << QByteArray("<package type='plugin'/>") << false
                                    << QStringLiteral("Wrong type!") << false;
        QTest::newRow("file element before package takes effect")
            << QByteArray("<m><file path='.' name='a.txt' action='add'/><package "
                          "project='other'/></m>")
            << false << QStringLiteral("Wrong project!") << true;
        QTest::newRow("path climbing out is skipped")
            << QByteArray("<package><file path='../outside' name='a.txt' action='add'/></package>")
            << true << QString() << false;
        QTest::newRow("climbing and coming back is skipped too")
            << QByteArray("<package><file path='../vesk' name='a.txt' action='add'/></package>")
            << true << QString() << false;
        QTest::newRow("manifest breaks off")
            << QByteArray("<package><file path='.' name='a.txt' action='add'/><file") << false
            << QStringLiteral("Update manifest %1 is missing or damaged!") << true;
    }

    void grammar()
    {
        QFETCH(QByteArray, document);
        QFETCH(bool, installed);
        QFETCH(QString, message);
        QFETCH(bool, added);
        QVERIFY(writeArchive(document, {{"a.txt", "payload"},
                                        {"b.txt", "payload"},
                                        {"outside/a.txt", "payload"},
                                        {"vesk/a.txt", "payload"}}));
        auto p = appPackage();
        QCOMPARE(install(*p), installed);
        const QString shown = boxes->texts().value(0);
        QCOMPARE(shown.left(20), message.arg(download + QLatin1String("/core//core.xml")).left(20));
        QCOMPARE(boxes->seen().size(), message.isEmpty() ? 0 : 1);
        QCOMPARE(QFile::exists(at(QStringLiteral("a.txt"))), added);
        QVERIFY(!QFile::exists(at(QStringLiteral("b.txt"))));
        QVERIFY(!QFile::exists(work->filePath(QStringLiteral("outside/a.txt"))));
        QVERIFY(!QFile::exists(at(QStringLiteral("vesk/a.txt"))));
    }

    void messageBoxLooksAsSpecified()
    {
        QVERIFY(writeArchive("<package project='other'/>", {}));
        auto p = appPackage();
        QVERIFY(!install(*p));
        QCOMPARE(boxes->seen().size(), 1);
        const MessageBoxAnswerer::Seen box = boxes->seen().first();
        QCOMPARE(box.icon, QMessageBox::Critical);
        QCOMPARE(box.title, QStringLiteral("Update"));
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    }

    void sameFileTwiceKeepsFirstBackup()
    {
        QVERIFY(TestFiles::write(at(QStringLiteral("f.txt")), "original"));
        QVERIFY(writeArchive(manifest({{".", "f.txt", "add"}, {".", "f.txt", "add"}}),
                             {{"f.txt", "new"}}));
        auto p = appPackage();
        QVERIFY(install(*p));
        QCOMPARE(TestFiles::read(download + QLatin1String("/core/unwind/./f.txt")),
                 QByteArray("original"));
        QVERIFY(p->unwind(download));
        QCOMPARE(TestFiles::read(at(QStringLiteral("f.txt"))), QByteArray("original"));
    }

    void identityPrefixOnlyRemovesTheOldFile()
    {
        QVERIFY(TestFiles::write(at(QStringLiteral("vesk_core_app_marker")), "old"));
        QVERIFY(writeArchive(manifest({{".", "vesk_core_app_marker", "add"}}),
                             {{"vesk_core_app_marker", "new"}}));
        auto p = appPackage();
        QVERIFY(install(*p));
        QVERIFY(!QFile::exists(at(QStringLiteral("vesk_core_app_marker"))));
        QVERIFY(p->unwind(download));
        QCOMPARE(TestFiles::read(at(QStringLiteral("vesk_core_app_marker"))), QByteArray("old"));
    }

    void applicationRootMustBeGiven_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("no -root") << QStringList{QStringLiteral("vesk-updater")};
        QTest::newRow("-root last")
            << QStringList{QStringLiteral("vesk-updater"), QStringLiteral("-root")};
        QTest::newRow("root without client")
            << QStringList{QStringLiteral("vesk-updater"), QStringLiteral("-root"),
                           QStringLiteral("/nonexistent")};
    }

    void applicationRootMustBeGiven()
    {
        QFETCH(QStringList, arguments);
        QVERIFY(writeArchive(manifest({{".", "a.txt", "add"}}), {{"a.txt", "x"}}));
        auto p = package(arguments);
        QVERIFY(p->isRefused());
        QCOMPARE(boxes->texts(), QStringList{QStringLiteral("Cannot run update!")});
        QVERIFY(!install(*p));
        QCOMPARE(boxes->seen().size(), 1);
        QVERIFY(!QFile::exists(at(QStringLiteral("a.txt"))));
        QVERIFY(p->unwind(download));
    }

    void relativeRootIsTakenFromTheWorkingDirectory()
    {
        QVERIFY(writeArchive(manifest({{".", "a.txt", "add"}}), {{"a.txt", "x"}}));
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(work->path()));
        auto p = package(
            {QStringLiteral("vesk-updater"), QStringLiteral("-root"), QStringLiteral("vesk")});
        QDir::setCurrent(previous);
        QVERIFY(!p->isRefused());
        QVERIFY(install(*p));
        QCOMPARE(TestFiles::read(at(QStringLiteral("a.txt"))), QByteArray("x"));
    }

    void unknownTypeIsRefused()
    {
        makeUpdate("theme");
        QVERIFY(
            writeArchive(PackageBuilder::manifest("vesk", "core", "theme", {{"/etc", "x", "add"}}),
                         {{"/etc/x", "x"}}));
        auto p = appPackage();
        QVERIFY(p->isRefused());
        QVERIFY(!install(*p));
        QCOMPARE(boxes->texts(), QStringList{QStringLiteral("Cannot run update!")});
    }

    void pluginInstallsBelowHome()
    {
        makeUpdate("plugin", "chat", "http://localhost/chat.zip");
        QVERIFY(writeArchive(
            PackageBuilder::manifest("vesk", "chat", "plugin", {{".", "chat.so", "add"}}),
            {{"chat.so", "plugin"}}, QStringLiteral("chat.zip")));
        auto p = package({});
        QVERIFY(!p->isRefused());
        QVERIFY(install(*p));
        QCOMPARE(TestFiles::read(sandbox.home() + QLatin1String("/.Vesknet/plugins/chat.so")),
                 QByteArray("plugin"));
        QDir(sandbox.home() + QLatin1String("/.Vesknet")).removeRecursively();
    }

    void linkOutOfTheRootIsOutside()
    {
        QTemporaryDir outside;
        QVERIFY(QFile::link(outside.path(), at(QStringLiteral("escape"))));
        QVERIFY(writeArchive(manifest({{"escape", "planted", "add"}, {".", "ok.txt", "add"}}),
                             {{"escape/planted", "evil"}, {"ok.txt", "ok"}}));
        auto p = appPackage();
        QVERIFY(install(*p));
        QVERIFY(!QFile::exists(outside.filePath(QStringLiteral("planted"))));
        QCOMPARE(TestFiles::read(at(QStringLiteral("ok.txt"))), QByteArray("ok"));
    }

    void rootIsComparedByComponents()
    {
        // "vesk-other" begins with the text of the root "vesk" but lies beside it.
        QVERIFY(writeArchive(manifest({{"../vesk-other", "x", "add"}}), {{"x", "x"}}));
        auto p = appPackage();
        QVERIFY(install(*p));
        QVERIFY(!QFile::exists(work->filePath(QStringLiteral("vesk-other/x"))));
    }

    void hostileArchivesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("entry");
        QTest::newRow("climbs out") << QByteArray("../../escaped.txt");
        QTest::newRow("climbs out below") << QByteArray("sub/../../../escaped.txt");
        QTest::newRow("absolute") << QByteArray("/tmp/escaped.txt");
        QTest::newRow("name of 300 bytes") << QByteArray(300, 'n');
    }

    void hostileArchivesAreRefused()
    {
        QFETCH(QByteArray, entry);
        PackageBuilder builder;
        builder.add("core.xml", manifest({})).add(entry, "evil");
        QVERIFY(builder.write(download + QLatin1String("/core.zip")));
        auto p = appPackage();
        QVERIFY(!install(*p));
        QCOMPARE(boxes->seen().size(), 1);
        QVERIFY2(boxes->texts().first().startsWith(QStringLiteral("Cannot extract update file (")),
                 qPrintable(boxes->texts().first()));
        QVERIFY(!QFile::exists(work->filePath(QStringLiteral("escaped.txt"))));
        QVERIFY(!QFile::exists(QStringLiteral("/tmp/escaped.txt")));
    }

    void brokenArchives_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("errorText");
        QTest::newRow("missing") << QStringLiteral("missing")
                                 << QStringLiteral("Unable to open update archive") << false;
        QTest::newRow("not a zip") << QStringLiteral("garbage")
                                   << QStringLiteral("Unable to open update archive") << false;
        QTest::newRow("checksum") << QStringLiteral("crc")
                                  << QStringLiteral("Cannot read file from archive!") << false;
        QTest::newRow("file where a directory must be")
            << QStringLiteral("clash") << QStringLiteral("Cannot create file a%2/b (") << true;
        QTest::newRow("no manifest")
            << QStringLiteral("nomanifest") << QStringLiteral("Update manifest ") << false;
        QTest::newRow("payload missing")
            << QStringLiteral("nopayload") << QStringLiteral("Cannot copy file ") << false;
        QTest::newRow("empty archive")
            << QStringLiteral("empty") << QStringLiteral("Unable to open update archive") << false;
    }

    void brokenArchives()
    {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        QFETCH(bool, errorText);
        const QString archive = download + QLatin1String("/core.zip");
        PackageBuilder builder;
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
        auto p = appPackage();
        QString error;
        QVERIFY(!install(*p, nullptr, &error));
        QCOMPARE(boxes->seen().size(), 1);
        QVERIFY2(boxes->texts().first().startsWith(message), qPrintable(boxes->texts().first()));
        QCOMPARE(!error.isEmpty(), errorText);
    }

    void failedBackupStopsBeforeTheTargetIsTouched()
    {
        QVERIFY(TestFiles::write(at(QStringLiteral("first.txt")), "first"));
        QVERIFY(QDir().mkpath(at(QStringLiteral("dir.txt/inner"))));
        QVERIFY(
            writeArchive(manifest({{".", "first.txt", "remove"}, {".", "dir.txt", "remove"}}), {}));
        auto p = appPackage();
        QVERIFY(!install(*p));
        QVERIFY(boxes->texts().first().startsWith(QStringLiteral("Cannot back up file ")));
        QVERIFY(QFileInfo(at(QStringLiteral("dir.txt/inner"))).isDir());
        QVERIFY(!QFile::exists(at(QStringLiteral("first.txt"))));
        QVERIFY(p->unwind(download));
        QCOMPARE(TestFiles::read(at(QStringLiteral("first.txt"))), QByteArray("first"));
    }

    void staleBackupIsNeverRestored()
    {
        QVERIFY(TestFiles::write(download + QLatin1String("/core/unwind/./f.txt"), "stale"));
        QVERIFY(TestFiles::write(at(QStringLiteral("f.txt")), "current"));
        QVERIFY(writeArchive(manifest({{".", "f.txt", "add"}}), {{"f.txt", "new"}}));
        auto p = appPackage();
        QVERIFY(install(*p));
        QVERIFY(p->unwind(download));
        QCOMPARE(TestFiles::read(at(QStringLiteral("f.txt"))), QByteArray("current"));
    }

    void unwindRestoresReplacedAndDeletedFiles()
    {
        QVERIFY(TestFiles::write(at(QStringLiteral("lib/a.so")), "old a", ReadWrite));
        QVERIFY(TestFiles::write(at(QStringLiteral("data/b.txt")), "old b",
                                 ReadWrite | QFile::ExeOwner | QFile::ExeUser));
        QVERIFY(writeArchive(
            manifest({{"lib", "a.so", "add"}, {"data", "b.txt", "remove"}, {"lib", "c.so", "add"}}),
            {{"lib/a.so", "new a"}, {"lib/c.so", "new c"}}));
        auto p = appPackage();
        QVERIFY(install(*p));
        QVERIFY(QDir(at(QStringLiteral("data"))).removeRecursively());
        QVERIFY(p->unwind(download));
        QCOMPARE(TestFiles::read(at(QStringLiteral("lib/a.so"))), QByteArray("old a"));
        QCOMPARE(QFile::permissions(at(QStringLiteral("lib/a.so"))), ReadWrite);
        QCOMPARE(TestFiles::read(at(QStringLiteral("data/b.txt"))), QByteArray("old b"));
        QCOMPARE(QFile::permissions(at(QStringLiteral("data/b.txt"))),
                 ReadWrite | QFile::ExeOwner | QFile::ExeUser);
        QCOMPARE(TestFiles::read(at(QStringLiteral("lib/c.so"))), QByteArray("new c"));
        // Twice gives the same result.
        QVERIFY(p->unwind(download));
        QCOMPARE(TestFiles::read(at(QStringLiteral("lib/a.so"))), QByteArray("old a"));
    }

    void unwindFailsOnDirectoryInPlaceOfFile()
    {
        QVERIFY(TestFiles::write(at(QStringLiteral("f.txt")), "old"));
        QVERIFY(writeArchive(manifest({{".", "f.txt", "remove"}}), {}));
        auto p = appPackage();
        QVERIFY(install(*p));
        QVERIFY(QDir().mkpath(at(QStringLiteral("f.txt"))));
        QVERIFY(!p->unwind(download));
    }

    void emptyPathNamesTheRoot()
    {
        QVERIFY(TestFiles::write(at(QStringLiteral("top.txt")), "old"));
        QVERIFY(writeArchive(manifest({{"", "top.txt", "add"}}), {{"top.txt", "new"}}));
        auto p = appPackage();
        QVERIFY(install(*p));
        QCOMPARE(TestFiles::read(at(QStringLiteral("top.txt"))), QByteArray("new"));
        QVERIFY(p->unwind(download));
        QCOMPARE(TestFiles::read(at(QStringLiteral("top.txt"))), QByteArray("old"));
    }

    void unwindOfUntouchedPackageChangesNothing()
    {
        auto p = appPackage();
        QVERIFY(!install(*p)); // no archive
        QVERIFY(p->unwind(download));
    }
};

QTEST_MAIN(TestPackage)
#include "tst_package.moc"
