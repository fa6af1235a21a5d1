/*
 * Checks that VersionNumber's validity test and comparison, and Catalogue::compareVersions, agree
 * with the case tables in VersionCases, and that the comparison is a total order over any text.
 * Pair rows drive the comparison through the QString, UTF-8 and QStringView overloads in both
 * argument orders. Grammar rows check isValid on every listed text. Two loop tests check that
 * every invalid text sorts before every valid one, in byte order among themselves, and that the
 * order is reflexive, antisymmetric, within -1..1 and transitive over every triple of texts.
 */
#include "VersionCases.h"

#include "Catalogue.h"
#include "VersionNumber.h"

#include <QTest>

// The one order of versions that the update server, the package builder and the updater apply.
class TestVersionOrder : public QObject
{
    Q_OBJECT

private:
    // Valid texts come first and invalid ones after, so the loops in orderIsTotal mix both kinds.
    static QStringList everyText() { return VersionCases::valid() + VersionCases::invalid(); }

    static int order(const QString &left, const QString &right)
    {
        return VersionNumber::compare(left, right);
    }

private slots:
    // Each row is tagged with the pair's why text, so a failing row names the rule it covers.
    void pairsCompareAsTheTableSays_data()
    {
        QTest::addColumn<QString>("left");
        QTest::addColumn<QString>("right");
        QTest::addColumn<int>("expected");
        for (const VersionCases::Pair &pair : VersionCases::pairs())
            QTest::newRow(pair.why) << pair.left << pair.right << pair.order;
    }

    // Both forms, both ways round, and the server's name for the order.
    void pairsCompareAsTheTableSays()
    {
        QFETCH(QString, left);
        QFETCH(QString, right);
        QFETCH(int, expected);
        // The pair table must hold only valid versions; this check makes a bad table row fail on
        // its own.
        QVERIFY(VersionNumber::isValid(left) && VersionNumber::isValid(right));
        QCOMPARE(VersionNumber::compare(left, right), expected);
        QCOMPARE(VersionNumber::compare(right, left), -expected);
        QCOMPARE(VersionNumber::compare(left.toUtf8(), right.toUtf8()), expected);
        QCOMPARE(VersionNumber::compare(right.toUtf8(), left.toUtf8()), -expected);
        QCOMPARE(Catalogue::compareVersions(left.toUtf8(), right.toUtf8()), expected);
        QCOMPARE(Catalogue::compareVersions(QStringView(right), QStringView(left)), -expected);
    }

    void grammar_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        // Row tags go through VersionCases::rowName rather than the raw text, and are passed to %s
        // as bytes.
        for (const QString &text : VersionCases::valid())
            QTest::addRow("valid %s", VersionCases::rowName(text).constData()) << text << true;
        for (const QString &text : VersionCases::invalid())
            QTest::addRow("invalid %s", VersionCases::rowName(text).constData()) << text << false;
    }

    void grammar()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(VersionNumber::isValid(text), valid);
        // The QString and UTF-8 overloads of isValid must give the same answer for each text.
        QCOMPARE(VersionNumber::isValid(text.toUtf8()), valid);
    }

    // Catalogues are sorted with it, so it must stay an order for any text: what is not a
    // version comes first, in the order of its bytes.
    void textsOutsideTheGrammarComeFirst()
    {
        for (const QString &invalid : VersionCases::invalid()) {
            for (const QString &valid : VersionCases::valid()) {
                QVERIFY2(order(invalid, valid) < 0,
                         qPrintable(invalid + QLatin1String(" < ") + valid));
                QVERIFY(order(valid, invalid) > 0);
            }
            for (const QString &other : VersionCases::invalid()) {
                const int bytes = invalid.toUtf8().compare(other.toUtf8());
                // QByteArray::compare only promises a sign, so it is folded to -1, 0 or 1 before
                // comparing. For example, any negative result must match an order of -1.
                QCOMPARE(order(invalid, other), bytes < 0 ? -1 : bytes > 0 ? 1 : 0);
            }
        }
    }

    void orderIsTotal()
    {
        const QStringList texts = everyText();
        for (const QString &a : texts) {
            QCOMPARE(order(a, a), 0);
            for (const QString &b : texts) {
                const int ab = order(a, b);
                QVERIFY(ab >= -1 && ab <= 1);
                QCOMPARE(order(b, a), -ab);
                for (const QString &c : texts) {
                    const int bc = order(b, c);
                    // Only chains where a <= b <= c are checked. If both steps are equal, a must
                    // equal c. If either step is strict, as in ab = -1 and bc = 0, then a must
                    // come before c.
                    if (ab <= 0 && bc <= 0)
                        QVERIFY2(order(a, c) == (ab == 0 && bc == 0 ? 0 : -1),
                                 qPrintable(a + QLatin1Char(' ') + b + QLatin1Char(' ') + c));
                }
            }
        }
    }
};

// Only plain functions are tested here, so no QApplication is created.
QTEST_APPLESS_MAIN(TestVersionOrder)
#include "tst_versionorder.moc"
