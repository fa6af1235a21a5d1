// Writes the seed corpora of the fuzz targets, one directory per group, from the producers the
// tests use: the query documents of ArdoUpdaterClient, the update server's answers, manifests and
// ZIP archives from PackageBuilder, plus the awkward shapes the tests' tables hold.
//   vesk-fuzz-seeds OUTDIR
// A new target either reuses a group (its SEEDS argument in tests/fuzz/CMakeLists.txt) or gets
// its own writer in the table at the end.
#include "ArdoUpdaterClient.h"
#include "DeltaBuilder.h"
#include "DeltaSample.h"
#include "InstallPlan.h"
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
#include <QFileInfo>
#include <QTemporaryDir>

#include <array>
#include <cstdio>
#include <functional>

namespace {

// Stores each seed as a file named by the hex SHA-1 of its content, so identical inputs land on
// the same file and duplicates collapse into one. The ok flag is sticky: after the first failed
// open or write, every later add or addFile does nothing and returns false, so a writer can add
// freely and check isOk once at the end.
class Group
{
public:
    // The directory is not created here; main makes it with mkpath before it hands the group to a
    // writer.
    explicit Group(const QString &directory) : dir(directory) {}

    bool add(const QByteArray &input)
    {
        // A 40-character hex name that depends only on the bytes, so the corpus is the same at
        // every run whatever order the writers add in.
        const QByteArray name = QCryptographicHash::hash(input, QCryptographicHash::Sha1).toHex();
        QFile file(dir.filePath(QString::fromLatin1(name)));
        // Short-circuit evaluation skips the open and the write once ok is false; comparing the
        // written count with the size turns a short write into a failure too.
        ok = ok && file.open(QIODevice::WriteOnly) && file.write(input) == input.size();
        return ok;
    }

    // Reads the whole file into memory and adds it as one seed; a file that cannot be opened marks
    // the group as failed.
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

// Each component's four strings go to addRequest in order; in the hand-written documents below the
// same positions appear as project, name, type and version. With an empty list the client's query
// has no requests at all.
QByteArray query(std::initializer_list<Component> components)
{
    ArdoUpdaterClient client;
    for (const Component &c : components)
        client.addRequest(QString::fromUtf8(c[0]), QString::fromUtf8(c[1]), QString::fromUtf8(c[2]),
                          QString::fromUtf8(c[3]));
    return client.getQuery();
}

// Built anew at every call, and used three times: as the query group, as the body of the client
// outputs, and as the requests put to the update server. Client-made documents come first, then
// three written by hand that the client never produces: a comment and CDATA inside update, junk
// before an unclosed element, and an XML declaration.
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

// Every query appears twice, bare and wrapped in a banner line and a trailing newline, followed by
// inputs that play with the <s> markers.
bool writeClientOutputs(Group &group)
{
    for (const QByteArray &document : queries()) {
        group.add(document);
        group.add("Vesk messenger: looking for updates\n" + document + "\n");
    }
    // Index 1 is the query with the single core component.
    const QByteArray one = queries().at(1);
    // The explicit length of 16 is needed because the literal holds a NUL: 6 bytes of "banner",
    // the NUL, 8 of "with NUL" and the newline; without it the array would end at the NUL.
    group.add(QByteArray("banner\0with NUL\n", 16) + one);
    // Two copies of the same document with one NUL byte between them.
    group.add(one + QByteArray("\0", 1) + one);
    // Two marked sections with text around and between them.
    group.add("a<s>1</s>b<s>2</s>c");
    // A closing marker before the opening one, and an opening marker that is never closed.
    group.add("x</s>y<s>rest");
    // Bytes that are not valid UTF-8 between the markers.
    group.add("<s>\xe9\xff\x80</s>");
    group.add("no markers at all\n");
    return group.isOk();
}

// Hand-written answers first, then whatever the update server really answers for each query over
// the sample catalogue.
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
    // If the temporary directory or the catalogue cannot be made, only the hand-written answers
    // are returned and nothing reports the loss.
    QTemporaryDir catalogue;
    if (catalogue.isValid() && SampleCatalogue::write(catalogue.path())) {
        const UpdateServer server(catalogue.path());
        for (const QByteArray &query : queries()) {
            QByteArray document;
            QString problem;
            // A query the server refuses adds nothing; its problem text is not kept.
            if (server.answer(query, document, problem))
                documents.append(document);
        }
    }
    return documents;
}

// Each answer is encoded once per list of piece sizes, so every document gives up to five seeds;
// the empty list is among them.
bool writeAnswers(Group &group)
{
    // The sizes range from none to 256, with one list of four uneven sizes.
    const QList<QList<int>> cuts = {{}, {1}, {3, 64}, {256}, {2, 7, 19, 200}};
    for (const QByteArray &document : answers()) {
        for (const QList<int> &sizes : cuts)
            group.add(PieceInput::encode(sizes, document));
    }
    return group.isOk();
}

// The order is relied on: writeArchives pairs archives with entries 0 to 3 by index. Entry 3 names
// parent, absolute and empty paths, and entry 4, written by hand, spells one attribute wrongly, so
// no builder call could make it.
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

// One path in a temporary directory is reused for every archive; it is removed before each write
// so each archive goes to a fresh file. The first archive that cannot be written or read back ends
// the loop with false, and later archives are not tried.
bool addArchives(Group &group, const QList<PackageBuilder> &archives)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("core.zip"));
    for (const PackageBuilder &archive : archives) {
        QFile::remove(path);
        if (!dir.isValid() || !archive.write(path) || !group.addFile(path))
            return false;
    }
    return group.isOk();
}

// The first four archives carry the files their manifests name, including the hostile names of
// manifest 3; the fifth reuses manifest 0 with a damaged entry.
bool writeArchives(Group &group)
{
    const QList<QByteArray> list = manifests();
    return addArchives(
        group,
        {
            PackageBuilder()
                .add("core.xml", list.at(0))
                .add("lib/libvesk.so", QByteArray(3000, 'v')),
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
        });
}

// Shorthand for a manifest of the core application of project vesk.
QByteArray coreManifest(const QList<QList<QByteArray>> &files)
{
    return PackageBuilder::manifest("vesk", "core", "app", files);
}

// Updates of "core" for the installation that the staging target writes (fuzz_staging.cpp):
// files added, replaced and removed in sub-directories and through links, steps that fail when
// taken, and hostile packages.
bool writeStagingArchives(Group &group)
{
    // Among these are actions in other letter cases and an unknown action, the same file reached
    // by two directory names, files where directories stand, a name of 300 bytes, a Latin-1 name
    // beside UTF-8 ones, a manifest for another component, a manifest under another name, and a
    // package with no entries at all.
    return addArchives(
        group,
        {
            PackageBuilder()
                .add("core.xml", coreManifest({{"lib", "libvesk.so", "add"},
                                               {"lib", "libold.so", "remove"},
                                               {"lib/plugins/new", "a.so", "add"},
                                               {"icons/big", "chat.png", "add"},
                                               {"", "vesk", "add"}}))
                .add("lib/libvesk.so", "core 2.0")
                .add("lib/plugins/new/a.so", "new")
                .addDirectory("icons/")
                .addDirectory("icons/big/")
                .add("icons/big/chat.png", QByteArray(64, '\x89'))
                .add("vesk", "#!/bin/sh\nexec vesk2\n"),
            PackageBuilder()
                .add("core.xml", coreManifest({{"lib", "link.so", "add"},
                                               {"lib", "dangling", "remove"},
                                               {"lib", "loop", "add"},
                                               {"lib64", "libvesk.so", "add"},
                                               {"", "outlink", "remove"}}))
                .add("lib/link.so", "a file now")
                .add("lib/loop", "no loop")
                .add("lib64/libvesk.so", "through the link"),
            PackageBuilder()
                .add("core.xml", coreManifest({{"lib", "libold.so", "add"},
                                               {"lib", "libold.so", "REMOVE"},
                                               {".", "vesk_core_app.so", "add"},
                                               {"share", "kept", "keep"},
                                               {"share/", "new", "Add"}}))
                .add("lib/libold.so", "x")
                .add("share/new", "n"),
            PackageBuilder()
                .add("core.xml", coreManifest({{"lib64", "libvesk.so", "add"},
                                               {"lib", "libvesk.so", "add"},
                                               {"lib64", "new.so", "add"},
                                               {"lib", "new.so", "add"}}))
                .add("lib64/libvesk.so", "first name")
                .add("lib/libvesk.so", "second name")
                .add("lib64/new.so", "first")
                .add("lib/new.so", "second"),
            PackageBuilder()
                .add("core.xml",
                     coreManifest({{"lib", "libold.so", "remove"}, {"lib64", "libold.so", "add"}}))
                .add("lib64/libold.so", "x"),
            PackageBuilder()
                .add("core.xml", coreManifest({{"", "lib64", "add"}, {"", "outlink", "add"}}))
                .add("lib64", "a file, not a link")
                .add("outlink", "a file, not a link"),
            PackageBuilder().add("core.xml", coreManifest({{"", "lib", "add"}})).add("lib", "x"),
            PackageBuilder().add("core.xml", coreManifest({{"vesk", "x", "add"}})).add("vesk/x"),
            PackageBuilder()
                .add("core.xml", coreManifest({{"outlink", "secret", "add"}}))
                .add("outlink/secret", "stolen"),
            PackageBuilder()
                .add("core.xml", coreManifest({{".vesk-update/backup", "0", "add"}}))
                .add(".vesk-update/backup/0", "planted"),
            PackageBuilder()
                .add("core.xml", coreManifest({{"stage/backup", "0", "add"}}))
                .add("stage/backup/0", "planted"),
            PackageBuilder().add("core.xml", coreManifest({{"", ".", "remove"}})),
            PackageBuilder().add("core.xml", coreManifest({{"lib/..", "vesk", "remove"}})),
            PackageBuilder().add("core.xml", coreManifest({{"/lib", "libold.so", "remove"}})),
            PackageBuilder().add("core.xml", coreManifest({})).add("../../../../escaped", "out"),
            PackageBuilder().add("core.xml", coreManifest({})).add("/tmp/escaped", "absolute"),
            PackageBuilder().add("core.xml", coreManifest({})).add(QByteArray(300, 'n'), "long"),
            PackageBuilder().add("core.xml", coreManifest({})).addUtf8(QString(128, QChar(0x17c))),
            PackageBuilder()
                .add("core.xml", coreManifest({{"", "caf\xc3\xa9.txt", "add"},
                                               {"\xc5\xbc", "\xc3\xa9.txt", "add"},
                                               {"", "\xc3\xa9.txt", "add"}}))
                .addUtf8(QString::fromUtf8("caf\xc3\xa9.txt"), "new")
                .addUtf8(QString::fromUtf8("\xc5\xbc/\xc3\xa9.txt"), "utf-8")
                .add("\xe9.txt", "latin-1"),
            PackageBuilder()
                .add("core.xml", PackageBuilder::manifest("vesk", "chat", "plugin",
                                                          {{"lib", "libvesk.so", "add"}}))
                .add("lib/libvesk.so", "x"),
            PackageBuilder().add("other.xml", coreManifest({})),
            PackageBuilder()
                .add("core.xml", coreManifest({{"lib", "libvesk.so", "add"}}))
                .addCorrupt("lib/libvesk.so", "bad checksum"),
            PackageBuilder(),
        });
}

// The same loop as addArchives, for delta packages: one reused path, removed before each write,
// stopping at the first failure.
bool addDeltas(Group &group, const QList<DeltaBuilder> &deltas)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("core.zip"));
    for (const DeltaBuilder &delta : deltas) {
        QFile::remove(path);
        if (!dir.isValid() || !delta.write(path) || !group.addFile(path))
            return false;
    }
    return group.isOk();
}

// Delta packages from 1.0 for the installation that the delta target writes (fuzz_delta.cpp):
// files patched, kept, added and removed, through links too; patches against another file,
// damaged or lying about their result; another base.
bool writeDeltaArchives(Group &group)
{
    // The library's contents, their hashes and the patch between them are computed once, so that
    // later deltas can be built from hashes and patch bytes that do not agree.
    const QByteArray library = DeltaSample::library();
    const QByteArray nextLibrary = DeltaSample::nextLibrary();
    const QByteArray libraryHash = DeltaBuilder::hashText(library);
    const QByteArray nextHash = DeltaBuilder::hashText(nextLibrary);
    const QByteArray patch = DeltaBuilder::patchOf(library, nextLibrary);
    // A fresh builder for core from 1.0 for each delta; the last two deltas name base 0.9 and an
    // empty base instead.
    const auto delta = [] { return DeltaBuilder("core", "1.0"); };
    return addDeltas(
        group,
        {
            delta()
                .patch("lib", "libvesk.so", library, nextLibrary)
                .patch("bin", "tool", DeltaSample::tool(), DeltaSample::nextTool())
                .keep("share", "kept.txt", DeltaSample::kept())
                .add("share", "new.txt", "new in 2.0")
                .remove("lib", "link.so"),
            delta()
                .keep("lib", "libvesk.so", library)
                .patch("bin", "tool", DeltaSample::tool(), DeltaSample::nextTool()),
            delta().patch("lib64", "libvesk.so", library, nextLibrary),
            delta().patch("lib", "link.so", library, nextLibrary),
            delta().patch("outlink", "libvesk.so", library, nextLibrary),
            delta().patch("lib", "libvesk.so", DeltaSample::tool(), nextLibrary),
            delta().patch("lib", "libvesk.so", libraryHash, nextHash, patch.left(patch.size() / 2)),
            delta().patch("lib", "libvesk.so", libraryHash, DeltaBuilder::hashText("other"), patch),
            delta()
                .patch("lib", "libvesk.so", library, nextLibrary)
                .add("lib", "libvesk.so", "whole after all"),
            delta().patch("share", "kept.txt", DeltaSample::kept(), QByteArray()),
            delta().patch("bin", "tool", DeltaSample::tool(), library),
            delta().keep("share", "kept.txt", "not what is installed"),
            DeltaBuilder("core", "0.9").patch("lib", "libvesk.so", library, nextLibrary),
            DeltaBuilder("core", "").patch("lib", "libvesk.so", library, nextLibrary),
        });
}

// Creates the parent directories before opening, so callers can name files deep in paths that do
// not exist yet; any failure returns false.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).absolutePath()) && file.open(QIODevice::WriteOnly) &&
           file.write(content) == content.size();
}

// Journals of plans made in an installation: files created in new directories, replaced and
// removed, by two packages with a staging directory each, names that need encoding.
bool writeJournals(Group &group)
{
    QTemporaryDir dir;
    // The installation root holds its own staging directory, and the plug-ins under the home
    // directory have another, so the plan spans two staging trees.
    const QString root = dir.filePath(QStringLiteral("root"));
    const QString staging = root + QLatin1String("/.vesk-update");
    const QString plugins = dir.filePath(QStringLiteral("home/.Vesknet/plugins"));
    const QString homeStaging = dir.filePath(QStringLiteral("home/.Vesknet/.vesk-update"));
    // A name with a space, a percent sign, a non-ASCII letter and a newline, present both
    // installed and staged.
    const QString odd = QString::fromUtf8("a b%c/\xc5\xbc\n.txt");
    const QStringList existing = {QStringLiteral("lib/libvesk.so"), QStringLiteral("lib/libold.so"),
                                  odd};
    const QStringList staged = {QStringLiteral("lib/libvesk.so"), QStringLiteral("new/sub/a.so"),
                                odd};
    for (const QString &file : existing) {
        if (!writeFile(root + QLatin1Char('/') + file, "old"))
            return false;
    }
    for (const QString &file : staged) {
        if (!writeFile(staging + QLatin1String("/0-core/files/") + file, "new"))
            return false;
    }
    if (!writeFile(homeStaging + QLatin1String("/1-chat/files/chat.so"), "new"))
        return false;
    const auto at = [](const QString &base, const QString &file) {
        return base + QLatin1Char('/') + file;
    };
    const QString files = staging + QLatin1String("/0-core/files");
    // Package 0 replaces libvesk.so, adds a file in new directories and replaces the odd name; the
    // pair with an empty second path is libold.so, the one existing file with no staged copy.
    InstallPlan plan;
    plan.add(0,
             {{at(root, staged.at(0)), at(files, staged.at(0))},
              {at(root, existing.at(1)), QString()},
              {at(root, staged.at(1)), at(files, staged.at(1))},
              {at(root, odd), at(files, odd)}},
             staging);
    // The plan as it reads for an installation below "/v" whose staged files have fixed
    // identities: shorter, which fuzzes faster, and the same at every run. The temporary
    // directory's name needs no encoding, so the text is what such a plan gives.
    const auto portable = [&dir](const QByteArray &text) {
        // The encoded temporary path becomes "/v", so the text no longer depends on where the
        // temporary directory was made.
        QList<QByteArray> lines =
            QByteArray(text).replace(QFile::encodeName(dir.path()), "/v").split('\n');
        for (qsizetype i = 0; i < lines.size(); ++i) {
            QList<QByteArray> fields = lines.at(i).split(' ');
            if (fields.size() == 8 && fields.at(0) == "step" && fields.at(7) != "0") {
                fields[6] = "2049";
                fields[7] = QByteArray::number(1000 + i);
                lines[i] = fields.join(' ');
            }
        }
        return lines.join('\n');
    };
    // The first seed holds package 0 alone; the plan then grows by the plug-in package and is
    // written again.
    group.add(portable(plan.text()));
    plan.add(1,
             {{at(plugins, QStringLiteral("chat.so")),
               homeStaging + QLatin1String("/1-chat/files/chat.so")}},
             homeStaging);
    const QByteArray whole = portable(plan.text());
    group.add(whole);
    // The whole journal with its last four bytes cut off.
    group.add(whole.left(whole.size() - 4));
    // The text of a plan with no packages.
    group.add(InstallPlan().text());
    return group.isOk();
}

bool writeSignatures(Group &group)
{
    for (const QByteArray &file : SampleSignature::seeds())
        group.add(file);
    return group.isOk();
}

// Each name becomes a sub-directory of OUTDIR; main runs the writers in this order and stops at
// the first one that fails.
const std::pair<const char *, std::function<bool(Group &)>> Writers[] = {
    {"answer", writeAnswers},          {"client_output", writeClientOutputs},
    {"query", writeQueries},           {"manifest", writeManifests},
    {"archive", writeArchives},        {"signature", writeSignatures},
    {"staging", writeStagingArchives}, {"journal", writeJournals},
    {"delta", writeDeltaArchives},
};

} // namespace

int main(int argc, char *argv[])
{
    // Created before any Qt file or path call, and kept for the whole run.
    QCoreApplication app(argc, argv);
    // Constructed before any writer runs and held until main returns.
    const Sandbox sandbox;
    // A wrong argument count exits with 2, before anything is written.
    if (argc != 2) {
        std::fprintf(stderr, "usage: vesk-fuzz-seeds OUTDIR\n");
        return 2;
    }
    // decodeName turns the argument's bytes into a QString the way Qt encodes file names, so a
    // non-ASCII OUTDIR keeps its meaning.
    const QDir out(QFile::decodeName(argv[1]));
    for (const auto &[name, write] : Writers) {
        const QString dir = out.filePath(QLatin1String(name));
        Group group(dir);
        // The directory is made before the writer runs because Group does not create it. On a
        // failure, the groups written before it stay on disk and main exits with 1.
        if (!QDir().mkpath(dir) || !write(group)) {
            std::fprintf(stderr, "vesk-fuzz-seeds: cannot write the seeds of %s\n", name);
            return 1;
        }
    }
    return 0;
}
