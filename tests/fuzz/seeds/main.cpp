// Writes the seed corpora of the fuzz targets, one directory per group, from the producers the
// tests use: the query documents of ArdoUpdaterClient, the update server's answers, manifests and
// ZIP archives from PackageBuilder, plus the awkward shapes the tests' tables hold.
//   vesk-fuzz-seeds OUTDIR
// A new target either reuses a group (its SEEDS argument in tests/fuzz/CMakeLists.txt) or gets
// its own writer in the table at the end.
#include "ArdoUpdaterClient.h"
#include "PackageBuilder.h"
#include "PieceInput.h"
#include "SampleCatalogue.h"
#include "SampleSignature.h"
#include "Sandbox.h"
#include "UpdateServer.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <array>
#include <cstdio>
#include <functional>

namespace {

class Group
{
public:
    explicit Group(const QString &directory) : dir(directory) {}

    bool add(const QByteArray &input)
    {
        const QByteArray name = QCryptographicHash::hash(input, QCryptographicHash::Sha1).toHex();
        QFile file(dir.filePath(QString::fromLatin1(name)));
        ok = ok && file.open(QIODevice::WriteOnly) && file.write(input) == input.size();
        return ok;
    }

    bool addFile(const QString &path)
    {
        QFile file(path);
        ok = ok && file.open(QIODevice::ReadOnly);
        return ok && add(file.readAll());
    }

    bool isOk() const { return ok; }

private:
    QDir dir;
    bool ok = true;
};

using Component = std::array<const char *, 4>;

QByteArray query(std::initializer_list<Component> components)
{
    ArdoUpdaterClient client;
    for (const Component &c : components)
        client.addRequest(QString::fromUtf8(c[0]), QString::fromUtf8(c[1]), QString::fromUtf8(c[2]),
                          QString::fromUtf8(c[3]));
    return client.getQuery();
}

QList<QByteArray> queries()
{
    return {
        query({}),
        query({{"vesk", "core", "app", "1.0"}}),
        query({{"vesk", "core", "app", "1.1"},
               {"vesk", "chat", "plugin", "1.9"},
               {"vesk", "none", "plugin", "3"}}),
        query({{"vesk", "caf\xc3\xa9", "plugin", "0.9"},
               {"vesk", "\xc5\xbc\xc3\xb3\xc5\x82w", "plugin", "1"}}),
        query({{"", "", "", "1.0"}, {"p", "", "t", ""}}),
        query({{"vesk", "a&b<c>'\"", "app", "1.10.2"}}),
        "<s><update><component project='vesk' name='core' type='app' version='1.0'/>"
        "<!-- c --><![CDATA[x]]></update></s>",
        "junk before <s><update><component name='a'</update></s>",
        "<?xml version='1.0'?><s><update><component project='vesk' name='core' type='app' "
        "version='0.9.9.9'/></update></s>",
    };
}

bool writeQueries(Group &group)
{
    for (const QByteArray &document : queries())
        group.add(document);
    return group.isOk();
}

bool writeClientOutputs(Group &group)
{
    for (const QByteArray &document : queries()) {
        group.add(document);
        group.add("Vesk messenger: looking for updates\n" + document + "\n");
    }
    const QByteArray one = queries().at(1);
    group.add(QByteArray("banner\0with NUL\n", 16) + one);
    group.add(one + QByteArray("\0", 1) + one);
    group.add("a<s>1</s>b<s>2</s>c");
    group.add("x</s>y<s>rest");
    group.add("<s>\xe9\xff\x80</s>");
    group.add("no markers at all\n");
    return group.isOk();
}

QList<QByteArray> answers()
{
    QList<QByteArray> documents = {
        "<updates><request project=\"vesk\" name=\"core\" type=\"app\"><version>1.1</version>"
        "<description>Vesk messenger</description><changelog>Faster start-up</changelog>"
        "<link>http://packages.example/core.zip</link><critical>false</critical>"
        "<timestamp>1765000000</timestamp></request>"
        "<request project=\"vesk\" name=\"chat\" type=\"plugin\"><latest/></request></updates>",
        "<updates><request name='a'><noSuchUpdate/></request>"
        "<request name='b'><noSuchComponent/></request></updates>",
        "<?xml version='1.0' encoding='UTF-8'?><updates><request project='vesk' name='caf\xc3\xa9'"
        " type='plugin'><version>1</version><changelog><![CDATA[<b>]]>&amp;&#x17c;</changelog>"
        "</request></updates>",
        "<r/><!-- trailing comment -->",
        "<x:updates><x:request name='n'><version>1</version></x:request></x:updates>",
        "<!DOCTYPE updates [<!ENTITY e 'entity'>]><updates><request><version>&e;</version>"
        "</request></updates>",
        "<updates><request><timestamp>99999999999</timestamp><critical>true</critical>"
        "</request></updates>",
        "<a><b><c><d><e><f><g><h/></g></f></e></d></c></b></a>",
        "HTTP/1.0 400 Bad Request\r\n\r\n",
        "<r>]]></r>",
    };
    // Nesting just within the answer's bound of depth and just past it.
    for (int depth : {250, 300})
        documents.append(QByteArray("<a>").repeated(depth) + QByteArray("</a>").repeated(depth));
    QTemporaryDir catalogue;
    if (catalogue.isValid() && SampleCatalogue::write(catalogue.path())) {
        const UpdateServer server(catalogue.path());
        for (const QByteArray &query : queries()) {
            QByteArray document;
            QString problem;
            if (server.answer(query, document, problem))
                documents.append(document);
        }
    }
    return documents;
}

bool writeAnswers(Group &group)
{
    const QList<QList<int>> cuts = {{}, {1}, {3, 64}, {256}, {2, 7, 19, 200}};
    for (const QByteArray &document : answers()) {
        for (const QList<int> &sizes : cuts)
            group.add(PieceInput::encode(sizes, document));
    }
    return group.isOk();
}

QList<QByteArray> manifests()
{
    return {
        PackageBuilder::manifest("vesk", "core", "app",
                                 {{"lib", "libvesk.so", "add"}, {"lib", "libold.so", "remove"}}),
        PackageBuilder::manifest("vesk", "chat", "plugin",
                                 {{"", "chat.so", "add"}, {"icons/big", "chat.png", "add"}}),
        PackageBuilder::manifest("vesk", "caf\xc3\xa9", "plugin",
                                 {{"\xc5\xbc\xc3\xb3\xc5\x82w", "caf\xc3\xa9.so", "add"}}),
        PackageBuilder::manifest("vesk", "core", "app",
                                 {{"..", "escape", "add"},
                                  {"/etc", "passwd", "remove"},
                                  {"unwind/lib", "libvesk.so", "add"},
                                  {"lib", "", "add"}}),
        "<package project='vesk' name='core' type='app'><file path='lib' naze='x' action='add'/>"
        "</package>",
    };
}

bool writeManifests(Group &group)
{
    for (const QByteArray &manifest : manifests())
        group.add(manifest);
    return group.isOk();
}

bool writeArchives(Group &group)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("package.zip"));
    const QList<QByteArray> list = manifests();
    const QList<PackageBuilder> archives = {
        PackageBuilder().add("core.xml", list.at(0)).add("lib/libvesk.so", QByteArray(3000, 'v')),
        PackageBuilder()
            .add("chat.xml", list.at(1))
            .add("chat.so", "plugin")
            .addDirectory("icons/")
            .addDirectory("icons/big/")
            .add("icons/big/chat.png", QByteArray(64, '\x89')),
        PackageBuilder()
            .add("caf\xc3\xa9.xml", list.at(2))
            .add("\xc5\xbc\xc3\xb3\xc5\x82w/caf\xc3\xa9.so", "x"),
        PackageBuilder()
            .add("core.xml", list.at(3))
            .add("../escape", "out")
            .add("/etc/passwd", "abs")
            .add("unwind/lib/libvesk.so", "planted"),
        PackageBuilder().add("core.xml", list.at(0)).addCorrupt("lib/libvesk.so", "bad crc"),
    };
    for (const PackageBuilder &archive : archives) {
        QFile::remove(path);
        if (!dir.isValid() || !archive.write(path) || !group.addFile(path))
            return false;
    }
    return group.isOk();
}

bool writeSignatures(Group &group)
{
    for (const QByteArray &file : SampleSignature::seeds())
        group.add(file);
    return group.isOk();
}

const std::pair<const char *, std::function<bool(Group &)>> Writers[] = {
    {"answer", writeAnswers},   {"client_output", writeClientOutputs},
    {"query", writeQueries},    {"manifest", writeManifests},
    {"archive", writeArchives}, {"signature", writeSignatures},
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const Sandbox sandbox;
    if (argc != 2) {
        std::fprintf(stderr, "usage: vesk-fuzz-seeds OUTDIR\n");
        return 2;
    }
    const QDir out(QFile::decodeName(argv[1]));
    for (const auto &[name, write] : Writers) {
        const QString dir = out.filePath(QLatin1String(name));
        Group group(dir);
        if (!QDir().mkpath(dir) || !write(group)) {
            std::fprintf(stderr, "vesk-fuzz-seeds: cannot write the seeds of %s\n", name);
            return 1;
        }
    }
    return 0;
}
