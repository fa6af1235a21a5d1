/*
 * Checks the updater's embedded resources and its four forms. First it checks that the resources
 * registered in initTestCase hold the forms, icon and Polish catalogue. Then it checks that each
 * form loaded through FormLoader has its expected object name, size, title, icon, named children
 * and header pixmap. Finally it checks that form and catalogue texts come out in English, and in
 * Polish once that catalogue's translator is installed. Every load passes a throwaway controller
 * QObject, and formsHaveTheirChildren requires that deleting a window also destroys its
 * controller. Translators are installed around a single load or translate call, so each row starts
 * in English.
 */
#include "FormLoader.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTranslator>

// This is the registration function that rcc generates for the resource file named updater;
// calling it makes the ":/res" and ":/languages" paths resolvable.
int qInitResources_updater();

namespace {

// Both pointers are borrowed; in formsHaveTheirChildren they point into QByteArrays that live only
// for one loop iteration.
struct Child
{
    const char *className;
    const char *objectName;
};

// Loads a form the way the windows do; the controller is only there to be deleted.
QWidget *loadForm(const QString &resource, QObject *controller)
{
    return FormLoader::load(resource, controller);
}

// Maps the class name to a typed, recursive findChild, so the child must both carry the name and
// be of that class or a subclass. The found pointer converts to bool. Any class name other than
// the five handled here gives false, so a table entry with a new class fails until it is added
// here.
bool hasChild(QWidget *window, const Child &child)
{
    const QByteArray className(child.className);
    const QString name = QLatin1String(child.objectName);
    if (className == "QPushButton")
        return window->findChild<QPushButton *>(name);
    if (className == "QPlainTextEdit")
        return window->findChild<QPlainTextEdit *>(name);
    if (className == "QProgressBar")
        return window->findChild<QProgressBar *>(name);
    if (className == "QLabel")
        return window->findChild<QLabel *>(name);
    if (className == "QAbstractButton")
        return window->findChild<QAbstractButton *>(name);
    return false;
}

} // namespace

class TestForms : public QObject
{
    Q_OBJECT

private slots:
    // initTestCase runs before every other slot, so the resources are in place for all of them.
    void initTestCase() { qInitResources_updater(); }

    void resourcesAreEmbedded()
    {
        // The path doubles as the failure message, so a missing resource is named directly.
        for (const char *path : {":/res/Changelog.ui", ":/res/Download.ui", ":/res/Install.ui",
                                 ":/res/Summary.ui", ":/res/icon.png", ":/languages/vesk_pl_PL.qm"})
            QVERIFY2(QFile::exists(QLatin1String(path)), path);
        const QImage icon(QStringLiteral(":/res/icon.png"));
        // The window icon must be a 64 by 64 image with an alpha channel.
        QCOMPARE(icon.size(), QSize(64, 64));
        QVERIFY(icon.hasAlphaChannel());
    }

    void formsHaveTheirChildren_data()
    {
        QTest::addColumn<QString>("resource");
        QTest::addColumn<QString>("formName");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QStringList>("children"); // "Class:objectName"

        QTest::newRow("changelog")
            << QStringLiteral(":/res/Changelog.ui")
            << QStringLiteral("Updater_Changelog_MainWindow") << QSize(450, 218)
            << QStringList{QStringLiteral("QPushButton:Updater_Changelog_ViewChangelog"),
                           QStringLiteral("QPushButton:Updater_Changelog_DownloadNow"),
                           QStringLiteral("QPushButton:Updater_Changelog_DownloadLater"),
                           QStringLiteral("QPlainTextEdit:Updater_Changelog_Details")};
        QTest::newRow("download") << QStringLiteral(":/res/Download.ui")
                                  << QStringLiteral("Updater_Download_MainWindow")
                                  << QSize(450, 189)
                                  << QStringList{
                                         QStringLiteral("QProgressBar:Updater_Download_Progress"),
                                         QStringLiteral("QLabel:Updater_Download_ProgressText"),
                                         QStringLiteral("QPushButton:Updater_Download_Cancel")};
        QTest::newRow("install") << QStringLiteral(":/res/Install.ui")
                                 << QStringLiteral("Updater_Install_MainWindow") << QSize(450, 158)
                                 << QStringList{
                                        QStringLiteral("QProgressBar:Updater_Install_Progress"),
                                        QStringLiteral("QLabel:Updater_Install_ProgressText")};
        QTest::newRow("summary") << QStringLiteral(":/res/Summary.ui")
                                 << QStringLiteral("Updater_Summary_MainWindow") << QSize(400, 222)
                                 << QStringList{
                                        QStringLiteral("QPlainTextEdit:Updater_Summary_Details"),
                                        QStringLiteral("QLabel:Updater_Summary_Status"),
                                        QStringLiteral("QLabel:Updater_Summary_Instruction"),
                                        QStringLiteral("QAbstractButton:Updater_Summary_Restart"),
                                        QStringLiteral("QPushButton:Updater_Summary_ViewDetails")};
    }

    void formsHaveTheirChildren()
    {
        QFETCH(QString, resource);
        QFETCH(QString, formName);
        QFETCH(QSize, size);
        QFETCH(QStringList, children);
        // QPointer turns null once the controller is destroyed, which is what the end of this test
        // waits for.
        QPointer<QObject> controller = new QObject;
        QWidget *window = loadForm(resource, controller);
        QCOMPARE(window->objectName(), formName);
        // The form comes back without a parent, so the test owns it and must delete it itself.
        QVERIFY(!window->parent());
        QCOMPARE(window->size(), size);
        QCOMPARE(window->windowTitle(), QStringLiteral("Update"));
        QVERIFY(!window->windowIcon().isNull());
        for (const QString &child : children) {
            // section splits at the first colon only: "QLabel:Updater_Summary_Status" gives class
            // "QLabel", and section(':', 1) gives "Updater_Summary_Status" with everything after
            // that colon.
            const QByteArray className = child.section(QLatin1Char(':'), 0, 0).toLatin1();
            const QByteArray objectName = child.section(QLatin1Char(':'), 1).toLatin1();
            QVERIFY2(hasChild(window, {className.constData(), objectName.constData()}),
                     objectName.constData());
        }
        // Every form has a header QLabel named "label" that must show a pixmap.
        const auto *header = window->findChild<QLabel *>(QStringLiteral("label"));
        QVERIFY(header && !header->pixmap().isNull());
        delete window;
        // QTRY_VERIFY keeps processing events until its timeout, so a controller removed by a
        // deferred delete also passes.
        QTRY_VERIFY(controller.isNull());
    }

    void formGeometryLimits()
    {
        QObject controller;
        QWidget *changelog = loadForm(QStringLiteral(":/res/Changelog.ui"), &controller);
        // Equal minimum and maximum widths fix the changelog window at 450 pixels wide.
        QCOMPARE(changelog->minimumWidth(), 450);
        QCOMPARE(changelog->maximumWidth(), 450);
        // 16777215 is QWIDGETSIZE_MAX, so the height is left unbounded while the width stays
        // fixed.
        QCOMPARE(changelog->maximumHeight(), 16777215);
        QVERIFY(changelog->findChild<QPlainTextEdit *>(QStringLiteral("Updater_Changelog_Details"))
                    ->isReadOnly());
        auto *link =
            changelog->findChild<QPushButton *>(QStringLiteral("Updater_Changelog_ViewChangelog"));
        // The button is styled as a link, with underlined text and a pointing-hand cursor.
        QVERIFY(link->styleSheet().contains(QStringLiteral("text-decoration: underline;")));
        QCOMPARE(link->cursor().shape(), Qt::PointingHandCursor);
        delete changelog;
        QWidget *summary = loadForm(QStringLiteral(":/res/Summary.ui"), &controller);
        // Unlike the changelog form, the summary form's width is unbounded.
        QCOMPARE(summary->maximumWidth(), QWIDGETSIZE_MAX);
        QVERIFY(summary->findChild<QPlainTextEdit *>(QStringLiteral("Updater_Summary_Details"))
                    ->isReadOnly());
        delete summary;
    }

    void formTexts_data()
    {
        QTest::addColumn<QString>("resource");
        QTest::addColumn<QString>("objectName");
        QTest::addColumn<QString>("english");
        QTest::addColumn<QString>("polish");

        // Resource and object names are ASCII, so they are read as Latin-1; the display texts are
        // read as UTF-8 because the Polish strings contain non-Latin-1 letters.
        const auto row = [](const char *tag, const char *resource, const char *object,
                            const char *english, const char *polish) {
            QTest::newRow(tag) << QString::fromLatin1(resource) << QString::fromLatin1(object)
                               << QString::fromUtf8(english) << QString::fromUtf8(polish);
        };
        row("changelog title", ":/res/Changelog.ui", "label_2", "Vesknet IM update",
            "Aktualizacja komunikatora Vesknet");
        row("changelog offer", ":/res/Changelog.ui", "label_3",
            "Vesknet instant messenger update is available. Do you wish to download it now?",
            "Są dostępne aktualizacje dla komunikatora Vesknet. Czy chcesz pobrać je teraz?");
        row("show changelog", ":/res/Changelog.ui", "Updater_Changelog_ViewChangelog",
            "Show changelog", "Pokaż listę zmian");
        row("download now", ":/res/Changelog.ui", "Updater_Changelog_DownloadNow", "Download now",
            "Pobierz teraz");
        row("download later", ":/res/Changelog.ui", "Updater_Changelog_DownloadLater",
            "Download later", "Pobierz później");
        row("downloading", ":/res/Download.ui", "Updater_Download_ProgressText", "Downloading...",
            "Pobieranie...");
        row("cancel", ":/res/Download.ui", "Updater_Download_Cancel", "Cancel", "Anuluj");
        row("download title", ":/res/Download.ui", "label_2", "Vesknet IM update",
            "Aktualizacja komunikatora Vesknet");
        row("installing", ":/res/Install.ui", "Updater_Install_ProgressText", "Installing...",
            "Instalacja...");
        row("install title", ":/res/Install.ui", "label_2", "Vesknet IM update",
            "Aktualizacja komunikatora Vesknet");
        row("complete", ":/res/Summary.ui", "Updater_Summary_Status", "Installation complete",
            "Aktualizacje zainstalowane pomyślnie");
        row("restart", ":/res/Summary.ui", "Updater_Summary_Instruction",
            "To complete the update process please restart Vesknet instant messenger.",
            "By zakończyć proces instalacji należy uruchomić ponownie komunikator.");
        row("details", ":/res/Summary.ui", "Updater_Summary_ViewDetails", "View details",
            "Pokaż szczegóły");
        row("close", ":/res/Summary.ui", "Updater_Summary_Restart", "Close", "Zamknij");
    }

    void formTexts()
    {
        QFETCH(QString, resource);
        QFETCH(QString, objectName);
        QFETCH(QString, english);
        QFETCH(QString, polish);
        // Each call loads a fresh window, so the text it reads reflects whichever translator is
        // installed at that moment. The window is declared after the controller, so the unique_ptr
        // deletes it first.
        const auto textOf = [&] {
            QObject controller;
            std::unique_ptr<QWidget> window(loadForm(resource, &controller));
            // The child is looked up as a plain QObject and read through the "text" property, so
            // labels and buttons are handled alike.
            QObject *child = window->findChild<QObject *>(objectName);
            const QString text = child->property("text").toString();
            const QString title = window->windowTitle();
            return qMakePair(text, title);
        };
        QCOMPARE(textOf().first, english);
        // The English window title is the same "Update" for every form.
        QCOMPARE(textOf().second, QStringLiteral("Update"));
        QTranslator translator;
        QVERIFY(translator.load(QStringLiteral(":/languages/vesk_pl_PL.qm")));
        QCoreApplication::installTranslator(&translator);
        const auto translated = textOf();
        // The translator is removed before any comparison: a failing QCOMPARE returns early, and
        // would otherwise leave a local translator installed after it is destroyed.
        QCoreApplication::removeTranslator(&translator);
        QCOMPARE(translated.first, polish);
        QCOMPARE(translated.second, QStringLiteral("Aktualizuj"));
    }

    void catalogueMessages_data()
    {
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QByteArray>("comment");
        QTest::addColumn<QString>("polish");

        const QString web = QStringLiteral("https://vesknet.example/");
        // The source text doubles as the row tag, so the two "Update" rows share a tag and differ
        // only in their disambiguation comment.
        const auto row = [](const char *source, const char *comment, const QString &polish) {
            QTest::newRow(source) << QByteArray(source) << QByteArray(comment) << polish;
        };
        row("No updates available.", "nc", QStringLiteral("Brak nowych aktualizacji."));
        row("Update", "program update", QStringLiteral("Aktualizuj"));
        // The same source text under another comment must resolve to its own catalogue entry,
        // which here has the same Polish text.
        row("Update", "nc", QStringLiteral("Aktualizuj"));
        row("Check updates", "nc", QStringLiteral("Sprawdź aktualizacje"));
        row("Installing package %1:", "status information about currently installed package",
            QStringLiteral("Zainstalowano pakiet %1:"));
        row("Failed installing package ", "nc",
            QStringLiteral("Błąd podczas instalowania paczki "));
        row("Rollback update", "restoring application to state before installing update",
            QStringLiteral("Cofanie akutalizacji"));
        row("Hide changelog", "nc", QStringLiteral("Ukryj listę zmian"));
        row("Installation failed", "nc", QStringLiteral("Aktualizacja nie powiodła się"));
        row("Please reinstall application with package from official web page", "nc",
            QStringLiteral("Prosze pobrać i zainstalować vesk ze strony ") + web);
        row("An error occured while rolling back update progress. Software may not work "
            "properly. Try reinstalling whole application",
            "nc",
            QStringLiteral("Wystąpił bład podczas cofania procesu aktualizacji. Oprogramowanie "
                           "może nie działać poprawnie. Zalecamy ręczną instalację najnowszej "
                           "wersji komunikatora Vesknet ze strony ") +
                web);
        // Why a package is refused before it is opened, and the log line of an unverified run.
        row("The package is not signed.", "nc", QStringLiteral("Pakiet nie jest podpisany."));
        row("The signature of the package is not valid.", "nc",
            QStringLiteral("Podpis pakietu jest nieprawidłowy."));
        row("The package is signed for another component or version (%1).", "nc",
            QStringLiteral("Pakiet jest podpisany dla innego komponentu lub innej wersji (%1)."));
        row("The package is signed with key %1, which is not among the trusted update keys.", "nc",
            QStringLiteral("Pakiet jest podpisany kluczem %1, którego nie ma wśród zaufanych "
                           "kluczy aktualizacji."));
        row("The package has a legacy signature of the whole file (algorithm Ed), which is no "
            "longer accepted.",
            "nc",
            QStringLiteral("Pakiet ma przestarzały podpis całego pliku (algorytm Ed), który nie "
                           "jest już akceptowany."));
        row("The update %1 %2 is not newer than the installed version %3", "nc",
            QStringLiteral("Aktualizacja %1 %2 nie jest nowsza niż zainstalowana wersja %3"));
        row("Another update is in progress.", "nc", QStringLiteral("Trwa już inna aktualizacja."));
        // Messages whose translation is empty show in English.
        for (const char *english :
             {"Cannot read file from archive!", "Wrong project!", "Wrong name!", "Wrong type!",
              "Cannot extract update file (%1)!", "Cannot create file %1 (%2)",
              "Cannot copy file %1 to %2!"})
            row(english, "nc", QString::fromLatin1(english));
    }

    void catalogueMessages()
    {
        QFETCH(QByteArray, source);
        QFETCH(QByteArray, comment);
        QFETCH(QString, polish);
        const auto translate = [&] {
            // A lookup matches the "translation" context, the source text and the disambiguation
            // comment together, so a row with the wrong comment gets no translation.
            return QCoreApplication::translate("translation", source.constData(),
                                               comment.constData());
        };
        // With no translator installed, translate gives back the source text, which confirms the
        // English baseline for each row.
        QCOMPARE(translate(), QString::fromLatin1(source));
        QTranslator translator;
        QVERIFY(translator.load(QStringLiteral(":/languages/vesk_pl_PL.qm")));
        QCoreApplication::installTranslator(&translator);
        const QString translated = translate();
        QCoreApplication::removeTranslator(&translator);
        QCOMPARE(translated, polish);
    }
};

// QTEST_MAIN creates a QApplication, which loading widgets and pixmaps in these tests needs.
QTEST_MAIN(TestForms)
#include "tst_forms.moc"
