/*
 * Unit tests for the query data model: component records, the components file that keys, orders
 * and writes them as XML, the number parser in Util, update and request records, and Result's list
 * of updates. ComponentsFile tests read back the exact bytes that save writes through a temporary
 * file, so any change to the written layout, key order or duplicate handling shows up here. The
 * key tests also build a query with ArdoUpdaterClient and parse it back with InstalledVersions, to
 * show that fields stay apart when their joined text collides.
 */
#include "ArdoUpdaterClient.h"
#include "ComponentsFile.h"
#include "InstalledVersions.h"
#include "Request.h"
#include "Result.h"
#include "Update.h"
#include "Util.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

class TestQueryModel : public QObject
{
    Q_OBJECT

private:
    static Component component(const char *project, const char *name, const char *type,
                               const char *version, const char *description = "")
    {
        const auto text = [](const char *utf8) { return QString::fromUtf8(utf8); };
        const QString none;
        return Component(text(project), text(name), text(type), text(version), text(description),
                         none, none, none, none);
    }

    // Saves into a fresh temporary directory and returns the file's bytes. On a failed save it
    // returns a fixed text, so the byte comparisons fail with a readable value. The directory and
    // file are removed when dir goes out of scope, after the bytes have been read.
    static QByteArray saved(const ComponentsFile &file)
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("components.xml"));
        if (!file.save(path))
            return "save failed";
        QFile in(path);
        in.open(QIODevice::ReadOnly);
        return in.readAll();
    }

private slots:
    // Each getter must return its own constructor argument after a copy; because every value is a
    // single distinct letter, a swapped pair of fields changes the joined string.
    void componentKeepsItsNineFieldsInOrder()
    {
        const Component c(u"p"_s, u"n"_s, u"t"_s, u"1.0"_s, u"d"_s, u"c"_s, u"a"_s, u"w"_s, u"e"_s);
        const Component copy(c);
        QCOMPARE((copy.getProject() + copy.getName() + copy.getType() + copy.getVersion() +
                  copy.getDescription() + copy.getCopyrights() + copy.getAuthor() +
                  copy.getWebpage() + copy.getEmail()),
                 u"pnt1.0dcawe"_s);
    }

    void savesExactBytes()
    {
        ComponentsFile empty;
        QCOMPARE(saved(empty), QByteArray("<components>\n</components>"));
        // A 12-byte opening tag, one newline and a 13-byte closing tag make 26 bytes, with no
        // trailing newline.
        QCOMPARE(saved(empty).size(), 26);

        ComponentsFile one;
        one.addComponent(component("p", "n", "t", "1.0"));
        // Missing fields are still written as empty child elements, and no newline separates the
        // last </component> from </components>.
        QCOMPARE(saved(one),
                 QByteArray("<components>\n<component project='p' name='n' type='t' "
                            "version='1.0'>\n<description></description>\n<copyrights></"
                            "copyrights>\n<author></author>\n<webpage></webpage>\n<email></"
                            "email>\n</component></components>"));
    }

    void savesInIdOrderWithoutEscaping()
    {
        ComponentsFile file;
        file.addComponent(component("z", "b", "app", "2", "it's <b> & co"));
        file.addComponent(component("a", "c", "app", "1"));
        const QByteArray text = saved(file);
        // Components are written in key order, not in the order they were added: project 'a' comes
        // before 'z' although it was added second.
        QVERIFY(text.indexOf("project='a'") < text.indexOf("project='z'"));
        // The apostrophe, angle brackets and ampersand in a description are written as they are,
        // not as entities.
        QVERIFY(text.contains("<description>it's <b> & co</description>"));
        // Consecutive components are joined with no newline between them.
        QVERIFY(text.contains("</component><component project='z'"));
    }

    // addComponent does not replace an existing entry: a second component with the same project,
    // name and type is dropped, and version 1.0 with its description stays.
    void firstComponentForAnIdWins()
    {
        ComponentsFile file;
        file.addComponent(component("p", "n", "t", "1.0", "first"));
        file.addComponent(component("p", "n", "t", "2.0", "second"));
        QCOMPARE(file.getComponents().size(), size_t(1));
        const QString key = Util::componentKey(u"p"_s, u"n"_s, u"t"_s);
        QCOMPARE(file.getComponents().at(key).getVersion(), u"1.0"_s);
        QCOMPARE(file.getComponents().at(key).getDescription(), u"first"_s);
    }

    // Two components whose texts only split differently are two components: "ves"/"kcore"
    // never stands for "vesk"/"core". The joined id stays as callers know it.
    void fieldsStayApartInEveryKey()
    {
        QCOMPARE(Util::generateComponentID(u"ab"_s, u"c"_s, u"x"_s), u"abcx"_s);
        ComponentsFile file;
        file.addComponent(component("ab", "c", "x", "1"));
        file.addComponent(component("a", "bc", "x", "2"));
        QCOMPARE(file.getComponents().size(), size_t(2));
        // Keys sort project 'a' before 'ab', so begin() is the component that was added second.
        QCOMPARE(file.getComponents().begin()->second.getProject(), u"a"_s);
        file.removeComponent(u"a"_s, u"bc"_s, u"x"_s);
        QCOMPARE(file.getComponents().size(), size_t(1));
        QCOMPARE(file.getComponents().begin()->second.getVersion(), u"1"_s);
        // Removing a key that is not present leaves the file unchanged.
        file.removeComponent(u"no"_s, u"such"_s, u"thing"_s);
        QCOMPARE(file.getComponents().size(), size_t(1));

        ArdoUpdaterClient client;
        client.addRequest(u"vesk"_s, u"core"_s, u"app"_s, u"1.0"_s);
        client.addRequest(u"ves"_s, u"kcore"_s, u"app"_s, u"9.0"_s);
        // The query lists 'ves' before 'vesk' by key order, although 'vesk' was added first.
        QCOMPARE(client.getQuery(),
                 QByteArray("<s><update><component project='ves' name='kcore' type='app' "
                            "version='9.0' /><component project='vesk' name='core' type='app' "
                            "version='1.0' /></update></s>"));

        // Parsing the query back maps each triple to its version. A triple whose joined text
        // matches an existing one ('vesk' + 'cor' + 'eapp') is not found and yields a null
        // QString.
        const InstalledVersions installed = InstalledVersions::fromQuery(client.getQuery());
        QCOMPARE(installed.of(u"vesk"_s, u"core"_s, u"app"_s), u"1.0"_s);
        QCOMPARE(installed.of(u"ves"_s, u"kcore"_s, u"app"_s), u"9.0"_s);
        QCOMPARE(installed.of(u"vesk"_s, u"cor"_s, u"eapp"_s), QString());
    }

    void saveFailsWithoutTouchingAnything()
    {
        QTemporaryDir dir;
        ComponentsFile file;
        const QString path = dir.filePath(QStringLiteral("missing/components.xml"));
        // The 'missing' subdirectory does not exist, so save reports failure; the next check shows
        // it does not create that directory either.
        QVERIFY(!file.save(path));
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("missing"))));
    }

    void saveReplacesTheWholeFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("c.xml"));
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(500, 'x'));
        old.close();
        QVERIFY(ComponentsFile().save(path));
        // A 500-byte file is truncated to the 26 bytes of an empty components file, rather than
        // overwritten only at its start.
        QCOMPARE(QFileInfo(path).size(), 26);
    }

    // Rows pair an input text with the expected return value and output. Rows expecting false
    // expect 77, the value out holds before the call, so a rejected text must leave out untouched.
    void stringToUINT_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<uint>("value");
        // An empty string is expected to succeed with 0.
        QTest::newRow("empty") << QByteArray("") << true << 0u;
        QTest::newRow("decimal") << QByteArray("42") << true << 42u;
        QTest::newRow("trailing letters") << QByteArray("12abc") << false << 77u;
        // The prefixes 0x and 0X select base 16, and a leading 0 selects base 8, so '010' reads as
        // 8.
        QTest::newRow("hex") << QByteArray("0x10") << true << 16u;
        QTest::newRow("HEX") << QByteArray("0X1f") << true << 31u;
        QTest::newRow("octal") << QByteArray("010") << true << 8u;
        QTest::newRow("leading blank") << QByteArray(" 7") << true << 7u;
        QTest::newRow("trailing blank") << QByteArray("7 ") << false << 77u;
        QTest::newRow("plus") << QByteArray("+5") << true << 5u;
        // A negative text wraps around: -1 becomes 2^32 - 1 = 4294967295.
        QTest::newRow("minus one") << QByteArray("-1") << true << 4294967295u;
        // A value above 32 bits keeps its low 32 bits: 4294967297 = 2^32 + 1 gives 1.
        QTest::newRow("above 32 bits") << QByteArray("4294967297") << true << 1u;
        // Text too large even for unsigned long is expected to give 4294967295.
        QTest::newRow("beyond unsigned long")
            << QByteArray("99999999999999999999999") << true << 4294967295u;
        // '08' read as octal contains a digit outside the base and is rejected, like trailing
        // letters.
        QTest::newRow("bad octal digit") << QByteArray("08") << false << 77u;
    }

    void stringToUINT()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, ok);
        QFETCH(uint, value);
        uint32_t out = 77;
        QCOMPARE(Util::stringToUINT(text.constData(), &out), ok);
        QCOMPARE(uint(out), value);
    }

    void stringToUINTRejectsNull()
    {
        uint32_t out = 77;
        QVERIFY(!Util::stringToUINT(nullptr, &out));
        QCOMPARE(out, 77u);
    }

    // Update and Request are plain records: each getter returns the matching constructor argument,
    // and an all-empty Update reports not critical with timestamp 0.
    void updateAndRequestRecords()
    {
        const Update empty(u""_s, u""_s, u""_s, u""_s, u""_s, u""_s, u""_s, u""_s, u""_s, u""_s,
                           u""_s, false, 0);
        QVERIFY(empty.getName().isEmpty() && empty.getChangelog().isEmpty() &&
                empty.getLink().isEmpty());
        QVERIFY(!empty.isCritical());
        QCOMPARE(empty.getTimestamp(), 0u);

        const Update full(u"p"_s, u"n"_s, u"t"_s, u"2"_s, u"d"_s, u"c"_s, u"a"_s, u"w"_s, u"e"_s,
                          u"log"_s, u"http://h/x.zip"_s, true, 4000000000u);
        QCOMPARE(full.getAuthor(), u"a"_s);
        QCOMPARE(full.getWebpage(), u"w"_s);
        QCOMPARE(full.getChangelog(), u"log"_s);
        QCOMPARE(full.getLink(), u"http://h/x.zip"_s);
        QVERIFY(full.isCritical());
        // 4000000000 is above the largest signed 32-bit value; the check shows that it comes back
        // unchanged.
        QCOMPARE(full.getTimestamp(), 4000000000u);

        const Request request(u"p"_s, u"n"_s, u"t"_s, u"1"_s);
        QCOMPARE(request.getProject() + request.getName() + request.getType() +
                     request.getVersion(),
                 u"pnt1"_s);
    }

    // Result refers to its request and updates rather than holding copies, since the addresses
    // match. The request and every added update must therefore outlive the Result.
    void resultListsReferencesInOrderOfAdding()
    {
        const Request request(u"p"_s, u"n"_s, u"t"_s, u"1"_s);
        const Update a(u"p"_s, u"n"_s, u"t"_s, u"2"_s, u""_s, u""_s, u""_s, u""_s, u""_s, u""_s,
                       u""_s, false, 0);
        const Update b(u"p"_s, u"n"_s, u"t"_s, u"3"_s, u""_s, u""_s, u""_s, u""_s, u""_s, u""_s,
                       u""_s, false, 0);
        Result result(request);
        QVERIFY(result.getUpdates().empty());
        QCOMPARE(&result.getRequest(), &request);
        result.addUpdate(a);
        result.addUpdate(b);
        // Adding the same update twice keeps both entries, in the order they were added.
        result.addUpdate(a);
        QCOMPARE(result.getUpdates().size(), size_t(3));
        QCOMPARE(&result.getUpdates().at(0).get(), &a);
        QCOMPARE(&result.getUpdates().at(1).get(), &b);
        QCOMPARE(&result.getUpdates().at(2).get(), &a);
    }
};

// Runs the tests without a GUI application object; the .moc include supplies the Q_OBJECT code for
// a class declared in this .cpp file.
QTEST_GUILESS_MAIN(TestQueryModel)
#include "tst_querymodel.moc"
