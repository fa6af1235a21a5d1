/*
 * Tests of the update protocol: building the query document the client sends, receiving the
 * server's answer piece by piece in UpdateAnswer, reading a whole answer into Update records, and
 * cutting the query document out of a client program's output. Reception is checked for the point
 * at which it counts as complete or failed, including the size and depth bounds from AnswerStream.
 * Reading is checked for which request elements become updates, how field text is gathered and
 * which documents are refused. Read updates come back as raw pointers, which the read helper wraps
 * in unique_ptr so that each test frees them.
 */
#include "AnswerReader.h"
#include "AnswerStream.h"
#include "ArdoUpdaterClient.h"
#include "ClientOutput.h"
#include "ComponentsFile.h"
#include "Update.h"
#include "UpdateAnswer.h"

#include <QTest>

using namespace Qt::StringLiterals;

#include <memory>

class TestQueryProtocol : public QObject
{
    Q_OBJECT

private:
    using Updates = std::vector<std::unique_ptr<Update>>;

    // Reads a whole document and takes ownership of every Update it produced. If readable is
    // given, it receives the reader's own success flag, so a test can tell a refused document
    // apart from one that simply has no updates.
    static Updates read(const QByteArray &document, bool *readable = nullptr)
    {
        QVector<Update *> updates;
        const bool ok = UpdateAnswer::read(document, updates);
        if (readable)
            *readable = ok;
        Updates owned;
        for (Update *update : updates)
            owned.emplace_back(update);
        return owned;
    }

    // An answer whose elements are nested depth deep, the root included.
    static QByteArray nested(int depth)
    {
        // Each level adds 7 bytes: nested(2) is '<a><a></a></a>'.
        return QByteArray("<a>").repeated(depth) + QByteArray("</a>").repeated(depth);
    }

    // Feeds the document in pieces until the answer is complete or has failed; the index of
    // that piece, or -1.
    static int receive(UpdateAnswer &answer, const QByteArray &document, qsizetype pieceSize)
    {
        // With pieceSize 4096 the third piece starts at 8192 and reports index 2; mid clamps the
        // last piece to the bytes that remain.
        for (qsizetype at = 0; at < document.size(); at += pieceSize) {
            answer.append(document.mid(at, pieceSize));
            if (answer.isComplete() || answer.hasFailed())
                return int(at / pieceSize);
        }
        return -1;
    }

    // Wraps one request element in an answer root. The attribute text goes into the start tag
    // exactly as given, so empty attributes leave '<request >'.
    static QByteArray request(const QByteArray &attributes, const QByteArray &children)
    {
        return "<answer><request " + attributes + ">" + children + "</request></answer>";
    }

private slots:
    // Each request becomes one self-closing component element inside <s><update>; with no requests
    // the update element is still written, but empty.
    void queryDocuments()
    {
        ArdoUpdaterClient none;
        QCOMPARE(none.getQuery(), QByteArray("<s><update></update></s>"));

        ArdoUpdaterClient one;
        one.addRequest(u"p"_s, u"n"_s, u"t"_s, u"1.0"_s);
        QCOMPARE(one.getQuery(), QByteArray("<s><update><component project='p' name='n' "
                                            "type='t' version='1.0' /></update></s>"));

        ArdoUpdaterClient bare;
        // Empty project, name and type are left out as attributes, while version is written even
        // when empty, as the next case shows. The second request has the same empty key, so only
        // the first request is kept.
        bare.addRequest(u""_s, u""_s, u""_s, u"1.0"_s);
        bare.addRequest(u""_s, u""_s, u""_s, u""_s);
        QCOMPARE(bare.getQuery(), QByteArray("<s><update><component version='1.0' "
                                             "/></update></s>"));

        ArdoUpdaterClient emptyVersion;
        emptyVersion.addRequest(u"p"_s, u""_s, u"t"_s, u""_s);
        QCOMPARE(emptyVersion.getQuery(), QByteArray("<s><update><component project='p' "
                                                     "type='t' version='' /></update></s>"));
    }

    // Requests come out in key order, and a later request for the same project, name and type does
    // not replace the first: version 2 stays and 9 is dropped.
    void queryKeepsFirstRequestAndIdOrder()
    {
        ArdoUpdaterClient client;
        client.addRequest(u"vesk"_s, u"zeta"_s, u"plugin"_s, u"1"_s);
        client.addRequest(u"vesk"_s, u"alpha"_s, u"app"_s, u"2"_s);
        client.addRequest(u"vesk"_s, u"alpha"_s, u"app"_s, u"9"_s);
        QCOMPARE(client.getQuery(),
                 QByteArray("<s><update><component project='vesk' name='alpha' type='app' "
                            "version='2' /><component project='vesk' name='zeta' type='plugin' "
                            "version='1' /></update></s>"));
    }

    void queryFromComponentsFile()
    {
        ComponentsFile file;
        file.addComponent(
            Component(u"b"_s, u"x"_s, u"app"_s, u"2"_s, u""_s, u""_s, u""_s, u""_s, u""_s));
        file.addComponent(
            Component(u"a"_s, u"y"_s, u"plugin"_s, u"1"_s, u""_s, u""_s, u""_s, u""_s, u""_s));
        ArdoUpdaterClient client;
        // A request added before the file keeps its version 7 over the file's version 1 for the
        // same key; the file's other component joins in key order.
        client.addRequest(u"a"_s, u"y"_s, u"plugin"_s, u"7"_s);
        client.addRequest(file);
        QCOMPARE(client.getQuery(),
                 QByteArray("<s><update><component project='a' name='y' type='plugin' "
                            "version='7' /><component project='b' name='x' type='app' "
                            "version='2' /></update></s>"));
    }

    // The version attribute on the request is ignored in favour of the version child. Changelog
    // text is gathered from decoded entities, nested elements and CDATA alike, and the spaces
    // around the timestamp are trimmed.
    void readsEveryField()
    {
        const Updates updates = read(request(
            "project='vesk' name='core' type='app' version='ignored'",
            "<version>2.0</version><description>Vesk</description><copyrights>(c)</copyrights>"
            "<webpage>w</webpage><email>e@x</email><changelog>fixed &amp; <b>bold</b>, "
            "<![CDATA[<raw>]]></changelog><link>http://h/core.zip</link><author>me</author>"
            "<critical>true</critical><timestamp> 1700000000 </timestamp>"));
        QCOMPARE(updates.size(), size_t(1));
        const Update &u = *updates.front();
        QCOMPARE(u.getProject(), QStringLiteral("vesk"));
        QCOMPARE(u.getName(), QStringLiteral("core"));
        QCOMPARE(u.getType(), QStringLiteral("app"));
        QCOMPARE(u.getVersion(), QStringLiteral("2.0"));
        QCOMPARE(u.getDescription(), QStringLiteral("Vesk"));
        QCOMPARE(u.getCopyrights(), QStringLiteral("(c)"));
        QCOMPARE(u.getWebpage(), QStringLiteral("w"));
        QCOMPARE(u.getEmail(), QStringLiteral("e@x"));
        QCOMPARE(u.getChangelog(), QStringLiteral("fixed & bold, <raw>"));
        QCOMPARE(u.getLink(), QStringLiteral("http://h/core.zip"));
        QCOMPARE(u.getAuthor(), QStringLiteral("me"));
        QVERIFY(u.isCritical());
        QCOMPARE(u.getTimestamp(), 1700000000u);
    }

    // Each row lists the names of the expected updates, in order, and whether the document counts
    // as readable. An unreadable document is expected to yield no updates at all.
    void readsAnswers_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<bool>("readable");

        QTest::newRow("no request") << QByteArray("<answer/>") << QStringList() << true;
        // A latest, noSuchUpdate or noSuchComponent child means the request yields no update, even
        // when a version stands beside it.
        QTest::newRow("latest") << request("name='a'", "<latest/>") << QStringList() << true;
        QTest::newRow("noSuchUpdate")
            << request("name='a'", "<noSuchUpdate/>") << QStringList() << true;
        QTest::newRow("noSuchComponent")
            << request("name='a'", "<noSuchComponent/>") << QStringList() << true;
        QTest::newRow("marker beside an update")
            << request("name='a'", "<version>2</version><latest/>") << QStringList() << true;
        // Only direct children count as markers: a latest element inside another element leaves
        // the request as an update.
        QTest::newRow("nested marker is no marker")
            << request("name='a'", "<x><latest/></x>") << QStringList{QStringLiteral("a")} << true;
        QTest::newRow("three requests, one latest")
            << QByteArray("<r><request name='a'/><request name='b'><latest/></request>"
                          "<request name='c'/></r>")
            << QStringList{QStringLiteral("a"), QStringLiteral("c")} << true;
        // Request elements are found at any depth, even inside another request, and reported in
        // document order.
        QTest::newRow("requests at any depth, document order")
            << QByteArray("<r><x><request name='deep'><request name='inner'/></request></x>"
                          "<request name='last'/></r>")
            << QStringList{QStringLiteral("deep"), QStringLiteral("inner"), QStringLiteral("last")}
            << true;
        // Two requests for one component give two updates; reading does not drop duplicates.
        QTest::newRow("two requests for one component")
            << QByteArray("<r><request name='a'/><request name='a'/></r>")
            << QStringList{QStringLiteral("a"), QStringLiteral("a")} << true;
        QTest::newRow("request as the root")
            << QByteArray("<request name='a'><version>2</version></request>")
            << QStringList{QStringLiteral("a")} << true;
        // A prefix with no namespace declaration is accepted on elements other than request.
        QTest::newRow("undeclared prefix on other elements")
            << QByteArray("<x:answer><request name='a'/></x:answer>")
            << QStringList{QStringLiteral("a")} << true;
        // Names are matched together with their prefix: x:request is not a request and x:name is
        // not the name attribute, so only 'c' is read.
        QTest::newRow("a prefix is part of the name")
            << QByteArray("<r xmlns:x='u'><x:request name='a'/><request x:name='b' name='c'/>"
                          "</r>")
            << QStringList{QStringLiteral("c")} << true;
        // A document type declaration is accepted as long as it declares no entities; the entity
        // declaration further down makes a document unreadable.
        QTest::newRow("document type without entities")
            << QByteArray("<!DOCTYPE r><r><request name='a'/></r>")
            << QStringList{QStringLiteral("a")} << true;
        // <r> and <request> take two levels, so nested(MaxDepth - 2) reaches exactly MaxDepth; one
        // more level is refused.
        QTest::newRow("as deep as the bound")
            << "<r><request name='a'>" + nested(AnswerStream::MaxDepth - 2) + "</request></r>"
            << QStringList{QStringLiteral("a")} << true;
        QTest::newRow("not well-formed")
            << QByteArray("<r><request name='a'/>") << QStringList() << false;
        // A literal ]]> in character data is not well-formed XML, so the document is refused.
        QTest::newRow("]]> in text")
            << QByteArray("<r><request name='a'/>x]]>y</r>") << QStringList() << false;
        QTest::newRow("declares an entity")
            << QByteArray("<!DOCTYPE r [<!ENTITY e 'a'>]><r><request name='&e;'/></r>")
            << QStringList() << false;
        QTest::newRow("deeper than the bound")
            << "<r><request name='a'>" + nested(AnswerStream::MaxDepth - 1) + "</request></r>"
            << QStringList() << false;
        QTest::newRow("larger than the bound")
            << "<r><request name='a'/>" + QByteArray(AnswerStream::MaxBytes, ' ') + "</r>"
            << QStringList() << false;
        // The document is only about a quarter of MaxBytes. Because text is gathered from nested
        // elements, each of the five changelogs holds the same MaxBytes/4 letters, so together
        // they would hold about 5/4 of MaxBytes, and the reader refuses the answer.
        QTest::newRow("fields nested in fields beyond the answer's size")
            << "<r>" + QByteArray("<request name='a'><changelog>").repeated(5) +
                   QByteArray(AnswerStream::MaxBytes / 4, 'x') +
                   QByteArray("</changelog></request>").repeated(5) + "</r>"
            << QStringList() << false;
    }

    void readsAnswers()
    {
        QFETCH(QByteArray, document);
        QFETCH(QStringList, names);
        QFETCH(bool, readable);
        bool ok = false;
        QStringList read;
        for (const auto &update : TestQueryProtocol::read(document, &ok))
            read.append(update->getName());
        // The flag is compared as well as the names, so a refused document is told apart from one
        // without updates.
        QCOMPARE(ok, readable);
        QCOMPARE(read, names);
    }

    // Each row sends one request with the given children and no attributes, then checks the fields
    // that need conversion or a choice between candidates.
    void readsMarkersAndNumbers_data()
    {
        QTest::addColumn<QByteArray>("children");
        QTest::addColumn<bool>("critical");
        QTest::addColumn<uint>("timestamp");
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<QByteArray>("changelog");

        QTest::newRow("nothing") << QByteArray() << false << 0u << QByteArray() << QByteArray();
        // Only the exact text 'true' makes an update critical; TRUE and 1 do not.
        QTest::newRow("TRUE") << QByteArray("<critical>TRUE</critical>") << false << 0u
                              << QByteArray() << QByteArray();
        QTest::newRow("1") << QByteArray("<critical>1</critical>") << false << 0u << QByteArray()
                           << QByteArray();
        QTest::newRow("abc") << QByteArray("<timestamp>abc</timestamp>") << false << 0u
                             << QByteArray() << QByteArray();
        QTest::newRow("-5") << QByteArray("<timestamp>-5</timestamp>") << false << 0u
                            << QByteArray() << QByteArray();
        // A timestamp that is not a number or lies outside 0 to 2^32 - 1 gives 0. 4294967296 is
        // 2^32, one past 4294967295, which the next row accepts.
        QTest::newRow("too large") << QByteArray("<timestamp>4294967296</timestamp>") << false << 0u
                                   << QByteArray() << QByteArray();
        QTest::newRow("largest") << QByteArray("<timestamp>4294967295</timestamp>") << false
                                 << 4294967295u << QByteArray() << QByteArray();
        // When a field element repeats, the text of the first one is kept.
        QTest::newRow("first child of a name wins")
            << QByteArray("<version>1</version><version>2</version>") << false << 0u
            << QByteArray("1") << QByteArray();
        QTest::newRow("missing attributes and children")
            << QByteArray("<unknown>x</unknown>") << false << 0u << QByteArray() << QByteArray();
        // Character data marked as CDATA is text, white space alone included; white space alone
        // between elements is layout.
        QTest::newRow("white space in CDATA stays")
            << QByteArray("<version>1<![CDATA[ ]]>0</version>") << false << 0u << QByteArray("1 0")
            << QByteArray();
        QTest::newRow("line break in CDATA stays in a changelog")
            << QByteArray("<changelog>Fixed:<![CDATA[\n\t]]>the crash<![CDATA[ ]]></changelog>")
            << false << 0u << QByteArray() << QByteArray("Fixed:\n\tthe crash ");
        // '1<b/> <b/>0' gives '10': the blank between the two elements is dropped, while the text
        // of the nested b and i elements is still gathered.
        QTest::newRow("white space between elements is layout")
            << QByteArray("<version>1<b/> <b/>0</version><changelog><b>a</b>\n<i>b</i></changelog>")
            << false << 0u << QByteArray("10") << QByteArray("ab");
    }

    void readsMarkersAndNumbers()
    {
        QFETCH(QByteArray, children);
        QFETCH(bool, critical);
        QFETCH(uint, timestamp);
        QFETCH(QByteArray, version);
        QFETCH(QByteArray, changelog);
        const Updates updates = read(request("", children));
        QCOMPARE(updates.size(), size_t(1));
        QCOMPARE(updates.front()->isCritical(), critical);
        QCOMPARE(updates.front()->getTimestamp(), timestamp);
        QCOMPARE(updates.front()->getVersion(), QString::fromUtf8(version));
        QCOMPARE(updates.front()->getChangelog(), QString::fromUtf8(changelog));
        QVERIFY(updates.front()->getProject().isEmpty());
    }

    // Bytes in the encoding named by the XML declaration are converted, so the changelog compares
    // equal to the UTF-8 text.
    void readsDeclaredEncodingIntoUtf8()
    {
        const QByteArray latin2 = "<?xml version='1.0' encoding='ISO-8859-2'?><r><request "
                                  "name='a'><changelog>\xb1\xea</changelog></request></r>";
        const Updates updates = read(latin2);
        QCOMPARE(updates.size(), size_t(1));
        QCOMPARE(updates.front()->getChangelog(), QString::fromUtf8("\xc4\x85\xc4\x99"));
    }

    // Each row gives the pieces and the index of the piece after which the answer is first
    // complete, or -1 if it never is.
    void receptionIsCompleteAtFirstWellFormedDocument_data()
    {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<int>("completeAfter"); // -1: never

        QTest::newRow("one piece") << QList<QByteArray>{"<r/>"} << 0;
        QTest::newRow("split everywhere")
            << QList<QByteArray>{"<", "r", ">", "<request name='a'/", ">", "</r", ">"} << 6;
        QTest::newRow("declaration first")
            << QList<QByteArray>{"<?xml version='1.0'?>", "<r>", "</r>"} << 2;
        // Text after the root in the same piece makes the answer fail instead of complete. In the
        // later-piece row, completion is already seen at piece 0 and the loop stops, so the
        // garbage is never appended.
        QTest::newRow("garbage after root, same piece")
            << QList<QByteArray>{"<r/>x", "<more/>"} << -1;
        QTest::newRow("garbage after root, later piece")
            << QList<QByteArray>{"<r/>", "garbage"} << 0;
        // A comment opened after the root holds completion back until it is closed in the next
        // piece.
        QTest::newRow("trailing comment completes it")
            << QList<QByteArray>{"<r/><!-- c", "-->"} << 1;
        QTest::newRow("not xml") << QList<QByteArray>{"HTTP/1.0 400 Bad Request\r\n"} << -1;
        QTest::newRow("nothing") << QList<QByteArray>{""} << -1;
        QTest::newRow("truncated") << QList<QByteArray>{"<r><request>"} << -1;
        // An undeclared prefix does not stop completion, which matches the reader accepting it.
        QTest::newRow("undeclared prefix")
            << QList<QByteArray>{"<x:answer><request name='a'/>", "</x:answer>"} << 1;
        // Reception completes here although the joined text contains ]]>;
        // completeAnswerThatCannotBeRead shows that reading refuses it.
        QTest::newRow("]]> split between pieces")
            << QList<QByteArray>{"<r><request name='a'/>x]]", ">y</r>"} << 1;
    }

    void receptionIsCompleteAtFirstWellFormedDocument()
    {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(int, completeAfter);
        UpdateAnswer answer;
        int completedAt = -1;
        // Appending stops at the first completion, so pieces after it are never seen.
        for (int i = 0; i < pieces.size() && completedAt < 0; ++i) {
            answer.append(pieces.at(i));
            if (answer.isComplete())
                completedAt = i;
        }
        QCOMPARE(completedAt, completeAfter);
    }

    // Failure is expected at the first piece that makes the text impossible to complete; truncated
    // or empty input only stays incomplete and never fails.
    void receptionFailsForGood_data()
    {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<int>("failedAfter"); // -1: not yet

        QTest::newRow("not xml") << QList<QByteArray>{"HTTP/1.0 400 Bad Request\r\n"} << 0;
        QTest::newRow("garbage after root, same piece")
            << QList<QByteArray>{"<r/>x", "<more/>"} << 0;
        QTest::newRow("declares an entity")
            << QList<QByteArray>{"<!DOCTYPE r [<!ENTITY e 'x'>]>", "<r>&e;</r>"} << 0;
        QTest::newRow("truncated") << QList<QByteArray>{"<r><request>", "<version"} << -1;
        QTest::newRow("nothing") << QList<QByteArray>{"", ""} << -1;
    }

    void receptionFailsForGood()
    {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(int, failedAfter);
        UpdateAnswer answer;
        int failedAt = -1;
        for (int i = 0; i < pieces.size() && failedAt < 0; ++i) {
            answer.append(pieces.at(i));
            if (answer.hasFailed())
                failedAt = i;
        }
        QCOMPARE(failedAt, failedAfter);
        // A failed answer never also reports complete.
        QVERIFY(!answer.isComplete());
    }

    void boundsOfTheAnswer_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<int>("pieceSize");
        QTest::addColumn<int>("endedAt");
        QTest::addColumn<bool>("complete");

        const int mib = 1024 * 1024;
        const auto answerOf = [](qsizetype size) {
            // '<r>' and '</r>' take 7 bytes, so size - 7 letters make the document exactly size
            // bytes long.
            return "<r>" + QByteArray(size - 7, 'x') + "</r>";
        };
        // With 1 MiB pieces, a document of exactly MaxBytes completes with piece 15, the 16th. One
        // byte more fails with piece 16, the piece that carries that byte.
        QTest::newRow("as large as the bound")
            << answerOf(AnswerStream::MaxBytes) << mib << 15 << true;
        QTest::newRow("one byte larger")
            << answerOf(AnswerStream::MaxBytes + 1) << mib << 16 << false;
        // At the depth bound the answer completes with its first 4096-byte piece; one level deeper
        // already fails at piece 0.
        QTest::newRow("as deep as the bound")
            << nested(AnswerStream::MaxDepth) << 4096 << 0 << true;
        QTest::newRow("deeper than the bound")
            << nested(AnswerStream::MaxDepth + 1) << 4096 << 0 << false;
        // 700 KB: refused with its first piece, long before the rest arrives.
        QTest::newRow("100,000 deep") << nested(100000) << 4096 << 0 << false;
    }

    // Beyond a bound the answer fails, never holds more than the bound, and cannot be read.
    void boundsOfTheAnswer()
    {
        QFETCH(QByteArray, document);
        QFETCH(int, pieceSize);
        QFETCH(int, endedAt);
        QFETCH(bool, complete);
        UpdateAnswer answer;
        QCOMPARE(receive(answer, document, pieceSize), endedAt);
        QCOMPARE(answer.isComplete(), complete);
        QCOMPARE(answer.hasFailed(), !complete);
        // Even a failed answer keeps no more than MaxBytes of the received data.
        QVERIFY(answer.data().size() <= AnswerStream::MaxBytes);
        bool readable = false;
        // The whole document is also read directly; it must be readable exactly when reception
        // completed.
        read(document, &readable);
        QCOMPARE(readable, complete);
    }

    void completeAnswerThatCannotBeRead_data()
    {
        QTest::addColumn<QList<QByteArray>>("pieces");

        QTest::newRow("]] and >") << QList<QByteArray>{"<r><request name='a'/>x]]", ">y</r>"};
        // The ]]> may be split after one bracket or after two; reception is expected to miss it in
        // both cases.
        QTest::newRow("] and ]>") << QList<QByteArray>{"<r><request name='a'/>x]", "]>y</r>"};
    }

    // The streaming parser misses a "]]>" split between pieces; the reading of the whole
    // answer does not, and says so rather than reporting an answer without updates.
    void completeAnswerThatCannotBeRead()
    {
        QFETCH(QList<QByteArray>, pieces);
        UpdateAnswer answer;
        for (const QByteArray &piece : pieces)
            answer.append(piece);
        QVERIFY(answer.isComplete());
        QVector<Update *> updates;
        // The read is refused and leaves the list empty.
        QVERIFY(!UpdateAnswer::read(answer.data(), updates));
        QVERIFY(updates.isEmpty());
    }

    void requestsOfTheAnswer_data()
    {
        QTest::addColumn<int>("requests");
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<bool>("readable");

        const QByteArray empty = "<request/>";
        const QByteArray marker = "<request name='a'><latest/></request>";
        // Exactly MaxRequests requests are read. One more makes the answer unreadable, whether or
        // not the requests would yield updates.
        QTest::newRow("as many as the bound") << int(AnswerReader::MaxRequests) << empty << true;
        QTest::newRow("one more, empty") << int(AnswerReader::MaxRequests) + 1 << empty << false;
        QTest::newRow("one more, markers") << int(AnswerReader::MaxRequests) + 1 << marker << false;
        // 16 MiB of empty requests: refused at the first one past the bound.
        QTest::newRow("a whole answer of them")
            << int((AnswerStream::MaxBytes - 7) / empty.size()) << empty << false;
    }

    // More requests than any client asks for make the answer unreadable: it is a communication
    // error, not millions of records.
    void requestsOfTheAnswer()
    {
        QFETCH(int, requests);
        QFETCH(QByteArray, request);
        QFETCH(bool, readable);
        // '<r>' and '</r>' add 7 bytes around the repeated requests, so the last row's count of
        // 10-byte empty requests fills the document up to MaxBytes.
        const QByteArray document = "<r>" + request.repeated(requests) + "</r>";
        bool read = false;
        const Updates updates = this->read(document, &read);
        QCOMPARE(read, readable);
        // When the answer is readable, each empty request yields one update, while marker requests
        // yield none; an unreadable answer yields none at all.
        QCOMPARE(qsizetype(updates.size()),
                 readable && request == "<request/>" ? qsizetype(requests) : qsizetype(0));
    }

    // A large answer in small pieces completes exactly with its last piece and is read whole.
    // (How long that takes is measured by scripts/benchmark, not here.)
    void receivesLargeAnswerInSmallPieces()
    {
        QByteArray document = "<answer>";
        const QByteArray one = "<request project='vesk' name='plugin' type='plugin'><version>2"
                               "</version><changelog>" +
                               QByteArray(400, 'x') + "</changelog></request>";
        // The body grows in whole requests until it reaches 5 MiB, so it ends less than one
        // request past that size.
        while (document.size() < 5 * 1024 * 1024)
            document += one;
        document += "</answer>";
        UpdateAnswer answer;
        for (qsizetype at = 0; at < document.size(); at += 1024) {
            // This is checked before each append, so no piece before the last may complete the
            // answer.
            QVERIFY(!answer.isComplete());
            answer.append(document.mid(at, 1024));
        }
        QVERIFY(answer.isComplete());
        QCOMPARE(answer.data(), document);
        bool readable = false;
        const Updates updates = read(answer.data(), &readable);
        QVERIFY(readable);
        // '<answer>' and '</answer>' take 17 bytes; the rest consists of whole copies of one, each
        // of which becomes one update.
        QCOMPARE(updates.size(), size_t((document.size() - 17) / one.size()));
    }

    // Rows pair the raw output of a client program with the query document expected from it, or
    // with an empty array when none is found.
    void cutsQueryDocumentOutOfClientOutput_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QByteArray>("query");

        QTest::newRow("only the document")
            << QByteArray("<s><update></update></s>") << QByteArray("<s><update></update></s>");
        QTest::newRow("text around") << QByteArray("loading plugins\n<s><update/></s>\nbye\n")
                                     << QByteArray("<s><update/></s>");
        QTest::newRow("bare markers") << QByteArray("<s></s>") << QByteArray("<s></s>");
        // With several documents the result runs from the first <s> to the last </s> and keeps the
        // text between them.
        QTest::newRow("several documents")
            << QByteArray("a<s>1</s>b<s>2</s>c") << QByteArray("<s>1</s>b<s>2</s>");
        QTest::newRow("close but no open") << QByteArray("x</s>") << QByteArray();
        QTest::newRow("open but no close") << QByteArray("<s><update>") << QByteArray();
        QTest::newRow("close only at the start") << QByteArray("</s><s>x") << QByteArray();
        // When the only </s> stands before <s>, the expected result is the text from <s> onward
        // with </s> added.
        QTest::newRow("close before open")
            << QByteArray("x</s>y<s>rest") << QByteArray("<s>rest</s>");
        QTest::newRow("empty") << QByteArray() << QByteArray();
        // The explicit length keeps the embedded NUL, where the one-argument QByteArray
        // constructor would stop; here that length is 17 bytes.
        QTest::newRow("ends at NUL")
            << QByteArray("<s>a</s>\0<s>b</s>", 17) << QByteArray("<s>a</s>");
        QTest::newRow("NUL within the document leaves no closing marker")
            << QByteArray("<s><upd\0ate></s>", 16) << QByteArray();
        QTest::newRow("NUL in a banner before the document")
            << QByteArray("vesk\0 1.0\n<s><update/></s>\n", 27) << QByteArray("<s><update/></s>");
        QTest::newRow("NUL before a close that stands before the open")
            << QByteArray("x</s>\0y<s>rest", 14) << QByteArray("<s>rest</s>");
        // Bytes are returned as received, with no decoding or re-encoding, whether or not they
        // form valid UTF-8.
        QTest::newRow("UTF-8 bytes pass unchanged")
            << QByteArray("<s><component name='caf\xc3\xa9' version='\xc5\xbc' /></s>")
            << QByteArray("<s><component name='caf\xc3\xa9' version='\xc5\xbc' /></s>");
        QTest::newRow("other bytes pass unchanged")
            << QByteArray("<s>\xe9\xff</s>") << QByteArray("<s>\xe9\xff</s>");
    }

    void cutsQueryDocumentOutOfClientOutput()
    {
        QFETCH(QByteArray, output);
        QFETCH(QByteArray, query);
        QCOMPARE(ClientOutput::queryDocument(output), query);
    }
};

// Runs the tests without a GUI application object; the .moc include supplies the Q_OBJECT code for
// the class above.
QTEST_GUILESS_MAIN(TestQueryProtocol)
#include "tst_queryprotocol.moc"
