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

        const QString backup = p->backupDirectory();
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
        QCOMPARE(TestFiles::read(p->backupDirectory() + QLatin1String("./f.txt")),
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
        QTest::newRow("identity is checked before any file element")
            << QByteArray("<m><file path='.' name='a.txt' action='add'/><package "
                          "project='other'/></m>")
            << false << QStringLiteral("Wrong project!") << false;
        QTest::newRow("path climbing out fails")
            << QByteArray("<package><file path='.' name='a.txt' action='add'/>"
                          "<file path='../outside' name='a.txt' action='add'/></package>")
            << false << QStringLiteral("Cannot install ../outside/a.txt outside the installation")
            << false;
        QTest::newRow("climbing and coming back fails too")
            << QByteArray("<package><file path='../vesk' name='a.txt' action='add'/></package>")
            << false << QStringLiteral("Cannot install ../vesk/a.txt outside the installation")
            << false;
        QTest::newRow("manifest breaks off")
            << QByteArray("<package><file path='.' name='a.txt' action='add'/><file") << false
            << QStringLiteral("Update manifest ") << false;
        // A typo in the name attribute would make the root or the path the file to replace.
        QTest::newRow("name attribute missing")
            << QByteArray("<package><file path='.' name='a.txt' action='add'/>"
                          "<file path='lib' naze='b.txt' action='add'/></package>")
            << false << QStringLiteral("Update manifest ") << false;
        QTest::newRow("name attribute empty")
            << QByteArray("<package><file path='.' name='a.txt' action='add'/>"
                          "<file path='.' name='' action='remove'/></package>")
            << false << QStringLiteral("Update manifest ") << false;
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
        QVERIFY2(shown.startsWith(message), qPrintable(shown));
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
        QCOMPARE(TestFiles::read(p->backupDirectory() + QLatin1String("./f.txt")),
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

    // A directory of the installation that is a symbolic link is followed while it stays inside
    // the root; one that leads out fails the package before anything is touched, naming the
    // file, instead of leaving the file out without a word.
    void linkedDirectoriesInTheRoot_data()
    {
        QTest::addColumn<QString>("linkTarget"); // relative to the work directory
        QTest::addColumn<bool>("installed");
        QTest::newRow("link out of the root") << QStringLiteral("elsewhere") << false;
        // "vesk-other" begins with the text of the root "vesk" but lies beside it.
        QTest::newRow("link beside the root") << QStringLiteral("vesk-other") << false;
        QTest::newRow("link inside the root") << QStringLiteral("vesk/lib64") << true;
    }

    void linkedDirectoriesInTheRoot()
    {
        QFETCH(QString, linkTarget);
        QFETCH(bool, installed);
        const QString target = work->filePath(linkTarget);
        QVERIFY(QDir().mkpath(target));
        QVERIFY(QFile::link(target, at(QStringLiteral("lib"))));
        QVERIFY(writeArchive(manifest({{".", "ok.txt", "add"}, {"lib", "libvesk.so", "add"}}),
                             {{"lib/libvesk.so", "library"}, {"ok.txt", "ok"}}));
        auto p = appPackage();
        QCOMPARE(install(*p), installed);
        QCOMPARE(TestFiles::read(target + QLatin1String("/libvesk.so")),
                 installed ? QByteArray("library") : QByteArray("<missing>"));
        QCOMPARE(QFile::exists(at(QStringLiteral("ok.txt"))), installed);
        if (!installed)
            QCOMPARE(boxes->texts(),
                     QStringList{QStringLiteral("Cannot install lib/libvesk.so outside the "
                                                "installation root %1!")
                                     .arg(root)});
    }

    void pathsWithParentSegmentsFail()
    {
        QVERIFY(writeArchive(manifest({{"../vesk-other", "x", "add"}}), {{"x", "x"}}));
        auto p = appPackage();
        QVERIFY(!install(*p));
        QVERIFY(!QFile::exists(work->filePath(QStringLiteral("vesk-other/x"))));
    }

    // An entry named like the backup directory of the old layout must not become the backup
    // that a rollback restores.
    void archiveCannotWriteIntoItsBackups()
    {
        QVERIFY(TestFiles::write(at(QStringLiteral("lib/libvesk.so")), "original"));
        QVERIFY(writeArchive(manifest({{"lib", "libvesk.so", "add"}}),
                             {{"unwind/lib/libvesk.so", "planted"},
                              {"backup/lib/libvesk.so", "planted"},
                              {"lib/libvesk.so", "new"}}));
        auto p = appPackage();
        QVERIFY(install(*p));
        QCOMPARE(TestFiles::read(at(QStringLiteral("lib/libvesk.so"))), QByteArray("new"));
        QVERIFY(p->unwind(download));
        QCOMPARE(TestFiles::read(at(QStringLiteral("lib/libvesk.so"))), QByteArray("original"));
    }

    // Entry names are UTF-8 when the entry says so and Latin-1 otherwise.
    void nonAsciiNames_data()
    {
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
        makeUpdate("plugin", component.toUtf8().constData(),
                   ("http://localhost/" + component.toUtf8() + ".zip").constData());
        const int slash = file.lastIndexOf(QLatin1Char('/'));
        const QByteArray path = slash < 0 ? QByteArray(".") : file.left(slash).toUtf8();
        PackageBuilder builder;
        if (utf8Flag)
            builder.addUtf8(file, "payload");
        else
            builder.add(file.toLatin1(), "payload");
        builder.addUtf8(component + QLatin1String(".xml"),
                        PackageBuilder::manifest("vesk", component.toUtf8(), "plugin",
                                                 {{path, file.mid(slash + 1).toUtf8(), "add"}}));
        QVERIFY(builder.write(download + QLatin1Char('/') + component + QLatin1String(".zip")));
        auto p = package({});
        QStringList entries;
        QVERIFY(install(*p, &entries));
        QVERIFY2(boxes->texts().isEmpty(), qPrintable(boxes->texts().value(0)));
        const QString plugins = sandbox.home() + QLatin1String("/.Vesknet/plugins/");
        QCOMPARE(TestFiles::read(plugins + file), QByteArray("payload"));
        QCOMPARE(entries, QStringList{QLatin1String(" - ") + file});
        QDir(sandbox.home() + QLatin1String("/.Vesknet")).removeRecursively();
    }

    // The manifest is named after the archive's file name, wherever the link puts the archive.
    void archiveInSubDirectoryOfTheLink()
    {
        makeUpdate("app", "core", "http://localhost/updates/1.1/core.zip");
        QVERIFY(QDir().mkpath(download + QLatin1String("/updates/1.1")));
        QVERIFY(writeArchive(manifest({{".", "a.txt", "add"}}), {{"a.txt", "x"}},
                             QStringLiteral("updates/1.1/core.zip")));
        auto p = appPackage();
        QVERIFY(install(*p));
        QCOMPARE(TestFiles::read(at(QStringLiteral("a.txt"))), QByteArray("x"));
    }

    void hostileArchivesAreRefused_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("utf8Flag");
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
        builder.add("core.xml", manifest({}));
        if (utf8Flag)
            builder.addUtf8(entry, "evil");
        else
            builder.add(entry.toLatin1(), "evil");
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

    // A restore that cannot be made must not cost the file that stands there now.
    void unwindKeepsTheFileWhenItsBackupIsGone()
    {
        QVERIFY(TestFiles::write(at(QStringLiteral("f.txt")), "old"));
        QVERIFY(writeArchive(manifest({{".", "f.txt", "add"}}), {{"f.txt", "new"}}));
        auto p = appPackage();
        QVERIFY(install(*p));
        QVERIFY(QFile::remove(p->backupDirectory() + QLatin1String("./f.txt")));
        QVERIFY(!p->unwind(download));
        QCOMPARE(TestFiles::read(at(QStringLiteral("f.txt"))), QByteArray("new"));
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
