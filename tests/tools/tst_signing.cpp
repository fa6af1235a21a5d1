/*
 * Checks that the package tool's keys and signatures work with the external minisign program in
 * both directions, and that the tool handles passwords correctly. Keys come from either tool and
 * signatures from either tool. Each result must pass minisign -V and the updater's own
 * PackageSignature::verify, and both must then reject the archive once one byte is flipped. Other
 * cases run the tool on a pseudo-terminal so that runOnTerminal can type the password, and check
 * that mismatched or wrong passwords, an existing key or a file that is no key leave no files
 * behind. QTest calls init() before every test, so path(), zip() and publishArguments() always
 * point into a fresh temporary directory.
 */
#include "Sandbox.h"
#include "TestFiles.h"
#include "ToolProcess.h"

#include "Blake2bHash.h"
#include "PackageSignature.h"
#include "TrustedKeys.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

// The parent's environment, which runOnTerminal copies into the child's envp.
extern char **environ;

namespace {

// The tool must put exactly this trusted comment in the signature for the name, type and version
// that publishArguments() gives. minisignVerify's output is compared with it, and ourVerdict
// passes it to PackageSignature::verify as the expected comment.
const QString Comment = QStringLiteral("vesk-package project=vesk name=core type=app version=1.1");
// runOnTerminal drops any entry named exactly this from the child's environment, so the child
// cannot find a password there and has to ask on the terminal.
const char Variable[] = "VESK_KEY_PASSWORD";

using Result = ToolProcess::Result;
// The whole time runOnTerminal allows a child before it stops reading and stops waiting.
constexpr int Patience = ToolProcess::Patience;

// Runs the program on a terminal of its own and types each answer when it asks for a password,
// as a user would; the output is what the terminal showed.
Result runOnTerminal(const QString &program, const QStringList &arguments,
                     QList<QByteArray> answers)
{
    // strings owns the bytes that argv points into, so it must outlive the execve call. argv[0]
    // uses the file-system encoding, and the arguments are sent as UTF-8.
    std::vector<QByteArray> strings{QFile::encodeName(program)};
    for (const QString &argument : arguments)
        strings.push_back(argument.toUtf8());
    // execve needs a null-terminated array of mutable char pointers, which is why the loop takes s
    // by non-const reference.
    std::vector<char *> argv;
    for (QByteArray &s : strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<char *> envp;
    // The match includes the '=', so a variable whose name only starts with VESK_KEY_PASSWORD is
    // passed on unchanged.
    for (char **e = environ; *e; ++e) {
        if (!QByteArray(*e).startsWith(QByteArray(Variable) + '='))
            envp.push_back(*e);
    }
    envp.push_back(nullptr);

    int terminal = -1;
    // forkpty makes the child's standard input, output and error a new pseudo-terminal, and hands
    // the parent the master side in terminal. Everything the child prints and every answer it
    // reads goes through that one descriptor.
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) {
        // execve does not search PATH, so program must be a path. _exit leaves the child without
        // running the parent's exit handlers, and 127 marks a failed exec.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    Result result;
    // forkpty failed, so the Result is returned as constructed, with no output.
    if (pid < 0)
        return result;
    // The 500 ms poll timeout makes the loop check the deadline at least twice a second, even
    // while the child is silent.
    const QDeadlineTimer deadline(Patience);
    while (!deadline.hasExpired()) {
        pollfd ready{terminal, POLLIN, 0};
        if (poll(&ready, 1, 500) <= 0)
            continue;
        char buffer[512];
        const ssize_t count = read(terminal, buffer, sizeof buffer);
        if (count <= 0)
            break; // the program ended and closed the terminal
        result.output.append(buffer, count);
        // The prompt is matched on the accumulated output, so a prompt split across two reads is
        // still answered when its last piece arrives. Each answer is used once. For example, with
        // {p, p}, "Password: " gets the first p and "Password (again): " gets the second. A prompt
        // that comes after the answers run out goes unanswered until the deadline.
        if ((result.output.endsWith("Password: ") || result.output.endsWith("(again): ")) &&
            !answers.isEmpty()) {
            const QByteArray line = answers.takeFirst() + '\n';
            if (write(terminal, line.constData(), size_t(line.size())) != line.size())
                break;
        }
    }
    int status = 0;
    // Once the deadline has passed, WNOHANG keeps a child that is still running from blocking the
    // test. exitCode is set only for a normal exit, so a child killed by a signal leaves it as
    // constructed.
    if (waitpid(pid, &status, deadline.hasExpired() ? WNOHANG : 0) == pid && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    close(terminal);
    return result;
}

// An unreadable or missing file yields the same empty bytes as an empty file.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// vesk-mkpackage's keys and signatures against Debian's minisign, both ways, and the password
// from the environment or the terminal.
class TestSigning : public QObject
{
    Q_OBJECT

private:
    Sandbox sandbox;
    // The tool's path is compiled in as VESK_MKPACKAGE, and initTestCase checks that it is
    // executable.
    QString tool = QStringLiteral(VESK_MKPACKAGE);
    // Filled from PATH in initTestCase. Every test that runs minisign depends on this.
    QString minisign;
    // Replaced in init() before each test, so no files carry over between tests.
    std::unique_ptr<QTemporaryDir> work;

    QString path(const QString &name) const { return work->filePath(name); }
    // The archive path the tool writes under --packages. minisign writes its signature next to it,
    // with ".minisig" added.
    QString zip(const QString &version = QStringLiteral("1.1")) const
    {
        return path(QStringLiteral("www/core/%1/core.zip").arg(version));
    }

    QStringList publishArguments(const QString &version = QStringLiteral("1.1")) const
    {
        return {QStringLiteral("--name"),
                QStringLiteral("core"),
                QStringLiteral("--type"),
                QStringLiteral("app"),
                QStringLiteral("--package-version"),
                version,
                QStringLiteral("--payload"),
                path(QStringLiteral("payload")),
                QStringLiteral("--packages"),
                path(QStringLiteral("www")),
                QStringLiteral("--catalogue"),
                path(QStringLiteral("catalogue"))};
    }

    // An empty key publishes without --sign. The password pointer is handed unchanged to
    // ToolProcess::run.
    Result publish(const QString &key, const QByteArray *password)
    {
        QStringList arguments = publishArguments();
        if (!key.isEmpty())
            arguments << QStringLiteral("--sign") << key;
        return ToolProcess::run(tool, arguments, password);
    }

    // "minisign -G"; a password is typed twice on its standard input.
    bool minisignGenerate(const QString &base, const QByteArray &password)
    {
        // An empty password makes an unprotected key through -W. Otherwise the password goes twice
        // on standard input, once for each of minisign's prompts.
        QStringList arguments = {QStringLiteral("-G"), QStringLiteral("-p"),
                                 base + QLatin1String(".pub"), QStringLiteral("-s"),
                                 base + QLatin1String(".key")};
        if (password.isEmpty())
            arguments << QStringLiteral("-W");
        return ToolProcess::run(minisign, arguments, nullptr, password + '\n' + password + '\n')
                   .exitCode == 0;
    }

    bool minisignSign(const QString &key, const QByteArray &password, const QString &comment)
    {
        // Signs zip() with the trusted comment given by -t, and minisign writes zip() +
        // ".minisig", which ourVerdict and minisignVerify read.
        return ToolProcess::run(minisign,
                                {QStringLiteral("-S"), QStringLiteral("-s"), key,
                                 QStringLiteral("-m"), zip(), QStringLiteral("-t"), comment},
                                nullptr, password + '\n')
                   .exitCode == 0;
    }

    // The trusted comment that minisign -V reports, or an empty string when it refuses.
    QByteArray minisignVerify(const QString &publicKey)
    {
        const Result result = ToolProcess::run(
            minisign,
            {QStringLiteral("-V"), QStringLiteral("-p"), publicKey, QStringLiteral("-m"), zip()},
            nullptr);
        if (result.exitCode != 0)
            return {};
        // The value is taken from the first output line that starts with this prefix, and
        // everything after the prefix is returned. Success without such a line also returns an
        // empty array.
        const QByteArray prefix = "Trusted comment: ";
        for (const QByteArray &line : result.output.split('\n')) {
            if (line.startsWith(prefix))
                return line.mid(prefix.size());
        }
        return {};
    }

    // What the updater decides, with publicKey as its only trusted key.
    PackageFailure ourVerdict(const QString &publicKey)
    {
        // A fresh directory that holds only this public key, so TrustedKeys::fromDirectory trusts
        // nothing else. A PackageFailure is false when verification succeeds, as the tests'
        // !verdict checks rely on.
        QTemporaryDir keys;
        QFile::copy(publicKey, keys.filePath(QStringLiteral("update.pub")));
        return PackageSignature::verify(Blake2bHash::ofFile(zip()),
                                        readFile(zip() + QLatin1String(".minisig")),
                                        TrustedKeys::fromDirectory(keys.path()), Comment);
    }

    // False when the byte could not be changed, so that the caller's check stops the test.
    bool flipByteOfPackage()
    {
        // getChar moves the position forward, so the second seek returns to the same offset before
        // writing. With a 1000-byte archive, offset 500 is read and written back with its lowest
        // bit flipped.
        QFile file(zip());
        char c = 0;
        return file.open(QIODevice::ReadWrite) && file.seek(file.size() / 2) &&
               file.getChar(&c) && file.seek(file.size() / 2) && file.putChar(char(c ^ 0x01));
    }

private slots:
    void initTestCase()
    {
        minisign = QStandardPaths::findExecutable(QStringLiteral("minisign"));
        QVERIFY2(!minisign.isEmpty(), "minisign is not installed (scripts/setup installs it)");
        QVERIFY(QFileInfo(tool).isExecutable());
    }

    void init()
    {
        work = std::make_unique<QTemporaryDir>();
        // Every package in this file is built from a payload with this single file.
        QVERIFY(TestFiles::write(path(QStringLiteral("payload/lib/libvesk.so")), "library 1.1\n"));
    }

    // ourKey chooses which program makes the key pair, and weSign chooses whether the tool signs
    // while publishing or minisign signs the tool's unsigned archive. The password rows use bytes
    // outside ASCII.
    void keysAndSignaturesOfBothTools_data()
    {
        QTest::addColumn<bool>("ourKey");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<bool>("weSign");

        QTest::newRow("our key, no password, signed by us") << true << QByteArray() << true;
        QTest::newRow("our key, no password, signed by minisign") << true << QByteArray() << false;
        QTest::newRow("our key, password, signed by minisign")
            << true << QByteArray("pass phrase \xc3\xbc") << false;
        QTest::newRow("minisign's key, no password, signed by us") << false << QByteArray() << true;
        QTest::newRow("minisign's key, password, signed by us")
            << false << QByteArray("pass phrase \xc3\xbc") << true;
    }

    void keysAndSignaturesOfBothTools()
    {
        QFETCH(bool, ourKey);
        QFETCH(QByteArray, password);
        QFETCH(bool, weSign);
        const QString base = path(QStringLiteral("signing"));
        const QString secret = base + QLatin1String(".key");
        const QString publicKey = base + QLatin1String(".pub");
        if (ourKey) {
            const Result made =
                ToolProcess::run(tool, {QStringLiteral("--generate-key"), base}, &password);
            QVERIFY2(made.exitCode == 0, made.errors.constData());
            // The secret key file must not be readable by its group or by others.
            QCOMPARE(QFileInfo(secret).permissions() & (QFile::ReadOther | QFile::ReadGroup),
                     QFile::Permissions());
        } else {
            QVERIFY(minisignGenerate(base, password));
        }
        if (weSign) {
            const Result published = publish(secret, &password);
            QVERIFY2(published.exitCode == 0, published.errors.constData());
        } else {
            // Publishing without a key writes the archive unsigned, and minisign then signs that
            // same file.
            QCOMPARE(publish(QString(), nullptr).exitCode, 0);
            QVERIFY(minisignSign(secret, password, Comment));
        }

        // Both verifiers must accept the untouched archive and report the same trusted comment.
        QCOMPARE(minisignVerify(publicKey), Comment.toUtf8());
        const PackageFailure verdict = ourVerdict(publicKey);
        QVERIFY2(!verdict, qPrintable(verdict.message()));

        // After one bit changes, minisign must refuse (an empty comment) and ourVerdict must
        // return a failure.
        QVERIFY(flipByteOfPackage());
        QCOMPARE(minisignVerify(publicKey), QByteArray());
        QVERIFY(ourVerdict(publicKey));
    }

    void passwordOnTheTerminal()
    {
        const QString base = path(QStringLiteral("signing"));
        const QByteArray password = "typed, not shown";
        const Result made =
            runOnTerminal(tool, {QStringLiteral("--generate-key"), base}, {password, password});
        // A failure shows the terminal transcript, because a terminal child has no separate error
        // stream.
        QVERIFY2(made.exitCode == 0, made.output.constData());
        QVERIFY2(made.output.contains("Password (again): "), made.output.constData());
        // The typed password must never appear on the terminal, so the tool is expected to turn
        // echo off.
        QVERIFY2(!made.output.contains(password), made.output.constData());

        // Signing with a protected key asks once, so one answer is given.
        QStringList arguments = publishArguments();
        arguments << QStringLiteral("--sign") << base + QLatin1String(".key");
        const Result signedRun = runOnTerminal(tool, arguments, {password});
        QVERIFY2(signedRun.exitCode == 0, signedRun.output.constData());
        QVERIFY2(!signedRun.output.contains(password), signedRun.output.constData());
        QCOMPARE(minisignVerify(base + QLatin1String(".pub")), Comment.toUtf8());
    }

    void passwordsThatDoNotMatchMakeNoKey()
    {
        const QString base = path(QStringLiteral("signing"));
        const Result made =
            runOnTerminal(tool, {QStringLiteral("--generate-key"), base}, {"one", "another"});
        QCOMPARE(made.exitCode, 1);
        QVERIFY2(made.output.contains("the two passwords differ"), made.output.constData());
        // A mismatch exits with 1 and leaves neither half of the key pair in the work directory.
        QVERIFY(QDir(work->path()).entryList({QStringLiteral("signing.*")}).isEmpty());
    }

    void withoutPasswordNothingIsPublished_data()
    {
        QTest::addColumn<bool>("fromEnvironment");
        QTest::newRow("wrong password in VESK_KEY_PASSWORD") << true;
        QTest::newRow("no VESK_KEY_PASSWORD and no terminal") << false;
    }

    void withoutPasswordNothingIsPublished()
    {
        QFETCH(bool, fromEnvironment);
        const QString base = path(QStringLiteral("signing"));
        QVERIFY(minisignGenerate(base, "right"));
        const QByteArray wrong = "wrong";
        // The key is protected with "right". One row passes "wrong", the other passes a null
        // pointer, and runs with no terminal.
        const Result published =
            publish(base + QLatin1String(".key"), fromEnvironment ? &wrong : nullptr);
        QCOMPARE(published.exitCode, 1);
        QVERIFY2(published.errors.contains(fromEnvironment ? "wrong password for that key"
                                                           : "set VESK_KEY_PASSWORD"),
                 published.errors.constData());
        // A signing failure must stop publishing before the packages directory or the catalogue is
        // created.
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("www"))));
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("catalogue"))));
    }

    // An existing public key alone is enough to make generation refuse, with exit 1. The old file
    // stays unchanged byte for byte, and no secret key is written.
    void keysAreNotReplaced()
    {
        const QString base = path(QStringLiteral("signing"));
        QVERIFY(TestFiles::write(base + QLatin1String(".pub"), "an older key\n"));
        const QByteArray none;
        const Result made = ToolProcess::run(tool, {QStringLiteral("--generate-key"), base}, &none);
        QCOMPARE(made.exitCode, 1);
        QVERIFY2(made.errors.contains("exists already"), made.errors.constData());
        QCOMPARE(readFile(base + QLatin1String(".pub")), QByteArray("an older key\n"));
        QVERIFY(!QFileInfo::exists(base + QLatin1String(".key")));
    }

    void notAKeyPublishesNothing()
    {
        // The file starts like a minisign key file, but the tool must reject its contents before
        // it writes any archive.
        QVERIFY(
            TestFiles::write(path(QStringLiteral("signing.key")), "untrusted comment: x\nRWQ=\n"));
        const QByteArray none;
        const Result published = publish(path(QStringLiteral("signing.key")), &none);
        QCOMPARE(published.exitCode, 1);
        QVERIFY2(published.errors.contains("not a secret key"), published.errors.constData());
        QVERIFY(!QFileInfo::exists(zip()));
    }

    // Each version is a pair of files of its own: a newer one never touches an older pair,
    // which stays valid for its own version.
    void newerVersionLeavesTheOlderPairAlone()
    {
        // The key is unprotected, so an empty password is passed each time.
        const QString base = path(QStringLiteral("signing"));
        const QByteArray none;
        QCOMPARE(ToolProcess::run(tool, {QStringLiteral("--generate-key"), base}, &none).exitCode,
                 0);
        const QString key = base + QLatin1String(".key");
        QStringList arguments = publishArguments() << QStringLiteral("--sign") << key;
        QCOMPARE(ToolProcess::run(tool, arguments, &none).exitCode, 0);
        const QByteArray archive = readFile(zip());
        const QByteArray signature = readFile(zip() + QLatin1String(".minisig"));
        arguments = publishArguments(QStringLiteral("1.2")) << QStringLiteral("--sign") << key;
        const Result newer = ToolProcess::run(tool, arguments, &none);
        QVERIFY2(newer.exitCode == 0, newer.errors.constData());
        // Publishing 1.2 must not rewrite the 1.1 archive or its signature, and the 1.1 pair must
        // still pass minisign.
        QCOMPARE(readFile(zip()), archive);
        QCOMPARE(readFile(zip() + QLatin1String(".minisig")), signature);
        QCOMPARE(minisignVerify(base + QLatin1String(".pub")), Comment.toUtf8());
        QVERIFY(QFileInfo::exists(zip(QStringLiteral("1.2")) + QLatin1String(".minisig")));
    }
};

QTEST_GUILESS_MAIN(TestSigning)
#include "tst_signing.moc"
