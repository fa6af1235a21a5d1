/*
 * Checks the Qt resources compiled in under the name updater: that exactly the expected forms,
 * icon and two translation catalogues exist, that every entry except the icon is stored
 * compressed, and that each catalogue loads into a QTranslator and yields known Polish strings.
 * initTestCase registers the resource before any slot reads a :/ path, the compression test
 * gathers entries with a recursive iterator, and the catalogue test takes one catalogue, context
 * and source per data row.
 */
#include <QDirIterator>
#include <QResource>
#include <QTest>
#include <QTranslator>

// The embedded resources as stored: what is compressed, and the catalogues that start-up loads.
class TestResources : public QObject
{
    Q_OBJECT

private:
    // Collects every file below a resource directory, subdirectories included, and sorts the
    // paths. The sort is case-sensitive by code point, so :/res/icon.png comes after
    // :/res/Summary.ui, as the expected list has it.
    static QStringList entriesBelow(const QString &dir)
    {
        QStringList entries;
        QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            entries.append(it.next());
        entries.sort();
        return entries;
    }

private slots:
    // Registers the updater resource before any test reads :/ paths; a resource linked statically
    // needs this to be found.
    void initTestCase() { Q_INIT_RESOURCE(updater); }

    // Forms and catalogues are compressed whatever it saves; the icon is a PNG, so stored.
    void everyEntryButTheIconIsCompressed()
    {
        const QStringList entries =
            entriesBelow(QStringLiteral(":/res")) + entriesBelow(QStringLiteral(":/languages"));
        QCOMPARE(entries,
                 QStringList(
                     {QStringLiteral(":/res/Changelog.ui"), QStringLiteral(":/res/Download.ui"),
                      QStringLiteral(":/res/Install.ui"), QStringLiteral(":/res/Summary.ui"),
                      QStringLiteral(":/res/icon.png"), QStringLiteral(":/languages/qtbase_pl.qm"),
                      QStringLiteral(":/languages/vesk_pl_PL.qm")}));
        for (const QString &entry : entries) {
            const QResource resource(entry);
            QVERIFY2(resource.isValid(), qPrintable(entry));
            const bool stored = resource.compressionAlgorithm() == QResource::NoCompression;
            // Only icon.png may be stored as is, so a form left uncompressed and an icon that got
            // compressed both fail, with the path as the message.
            QVERIFY2(stored == entry.endsWith(QLatin1String("icon.png")), qPrintable(entry));
        }
    }

    void cataloguesLoad_data()
    {
        QTest::addColumn<QString>("catalogue");
        QTest::addColumn<QString>("context");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("translation");

        QTest::newRow("updater") << QStringLiteral(":/languages/vesk_pl_PL.qm")
                                 << QStringLiteral("Updater_Changelog_MainWindow")
                                 << QStringLiteral("Download now")
                                 << QStringLiteral("Pobierz teraz");
        QTest::newRow("Qt's buttons")
            << QStringLiteral(":/languages/qtbase_pl.qm") << QStringLiteral("QPlatformTheme")
            << QStringLiteral("Abort") << QStringLiteral("Przerwij");
        QTest::newRow("Qt's network errors")
            << QStringLiteral(":/languages/qtbase_pl.qm") << QStringLiteral("QAbstractSocket")
            << QStringLiteral("Host not found") << QStringLiteral("Host nie znaleziony");
    }

    void cataloguesLoad()
    {
        QFETCH(QString, catalogue);
        QFETCH(QString, context);
        QFETCH(QString, source);
        QFETCH(QString, translation);
        QTranslator translator;
        QVERIFY(translator.load(catalogue));
        // translate takes byte strings, hence toLatin1. A pair missing from the catalogue gives an
        // empty string, so the comparison also proves the lookup hit.
        QCOMPARE(translator.translate(context.toLatin1(), source.toLatin1()), translation);
    }
};

QTEST_GUILESS_MAIN(TestResources)
#include "tst_resources.moc"
