/*
 * Tests MessageBoxHost against real QMessageBox widgets. MessageBoxAnswerer records each box that
 * opens and presses the chosen button, and Translators installs the catalogues so the texts come
 * out in Polish. A data-driven test covers the three kinds of box. A second test checks a Cancel
 * button whose text comes from Qt's own catalogue.
 */
#include "MessageBoxAnswerer.h"

#include "app/Translators.h"
#include "ui/MessageBoxHost.h"

#include <QTest>

// The one test of the boxes as real widgets: every other test answers them through a scripted
// host. What a user sees: the icon, the buttons and their Polish texts, which one Enter presses,
// and what each answer means to the run.
class TestMessageBoxHost : public QObject
{
    Q_OBJECT

private slots:
    // The updater's catalogue is embedded.
    void initTestCase() { Q_INIT_RESOURCE(updater); }

    void boxesReadInPolish_data()
    {
        // The enum values are carried as int so that QTest can store them in columns.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("press");
        QTest::addColumn<int>("icon");
        QTest::addColumn<int>("buttons");
        QTest::addColumn<int>("defaultButton");
        QTest::addColumn<QStringList>("buttonTexts");
        QTest::addColumn<bool>("retry");
        const QStringList ok{QStringLiteral("OK")};
        // fromUtf8 is needed because "Ponów" is not ASCII.
        const QStringList abortRetry{QStringLiteral("Przerwij"), QString::fromUtf8("Ponów")};
        QTest::newRow("critical") << QStringLiteral("critical") << int(QMessageBox::Ok)
                                  << int(QMessageBox::Critical) << int(QMessageBox::Ok)
                                  << int(QMessageBox::Ok) << ok << false;
        QTest::newRow("information") << QStringLiteral("information") << int(QMessageBox::Ok)
                                     << int(QMessageBox::Information) << int(QMessageBox::Ok)
                                     << int(QMessageBox::Ok) << ok << false;
        // Both askRetry rows show the same box with Retry as the default; only the button pressed
        // differs, and only Retry gives true.
        QTest::newRow("question answered Retry")
            << QStringLiteral("question") << int(QMessageBox::Retry) << int(QMessageBox::Warning)
            << int(QMessageBox::Abort | QMessageBox::Retry) << int(QMessageBox::Retry) << abortRetry
            << true;
        QTest::newRow("question answered Abort")
            << QStringLiteral("question") << int(QMessageBox::Abort) << int(QMessageBox::Warning)
            << int(QMessageBox::Abort | QMessageBox::Retry) << int(QMessageBox::Retry) << abortRetry
            << false;
    }

    void boxesReadInPolish()
    {
        QFETCH(QString, kind);
        QFETCH(int, press);
        QFETCH(int, icon);
        QFETCH(int, buttons);
        QFETCH(int, defaultButton);
        QFETCH(QStringList, buttonTexts);
        QFETCH(bool, retry);
        const Translators translators;
        MessageBoxHost host;
        MessageBoxAnswerer boxes;
        // The answer is set before the call, because each box blocks until it is answered.
        boxes.answer(QMessageBox::StandardButton(press));
        const QString title = QStringLiteral("Aktualizuj");
        const QString text = QString::fromUtf8("Treść okna");
        // This stays false for the two calls that return nothing, which matches the false retry
        // column of their rows.
        bool answer = false;
        if (kind == QLatin1String("critical"))
            host.showCritical(title, text);
        else if (kind == QLatin1String("information"))
            host.showInformation(title, text);
        else
            answer = host.askRetry(title, text);

        // Exactly one box per call, so the host opened no extra window.
        QCOMPARE(boxes.seen().size(), 1);
        const MessageBoxAnswerer::Seen box = boxes.seen().first();
        QCOMPARE(int(box.icon), icon);
        QCOMPARE(box.title, title);
        QCOMPARE(box.text, text);
        QCOMPARE(int(box.buttons), buttons);
        QCOMPARE(int(box.defaultButton), defaultButton);
        // Both lists are sorted, so the order in which the platform lays out the buttons does not
        // matter.
        QStringList shownTexts = box.buttonTexts;
        shownTexts.sort();
        buttonTexts.sort();
        QCOMPARE(shownTexts, buttonTexts);
        QCOMPARE(answer, retry);
    }

    // Qt's own catalogue is installed too, for the buttons that Qt's dialogs add themselves.
    void qtButtonsReadInPolish()
    {
        const Translators translators;
        MessageBoxAnswerer boxes;
        // The box is opened directly, not through the host, because the host never offers Cancel.
        QMessageBox::information(nullptr, QStringLiteral("Update"), QStringLiteral("text"),
                                 QMessageBox::Ok | QMessageBox::Cancel);
        QCOMPARE(boxes.seen().size(), 1);
        // On failure, the message lists the button texts that were actually shown.
        QVERIFY2(boxes.seen().first().buttonTexts.contains(QStringLiteral("Anuluj")),
                 qPrintable(boxes.seen().first().buttonTexts.join(QLatin1Char(','))));
    }
};

QTEST_MAIN(TestMessageBoxHost)
#include "tst_messageboxhost.moc"
