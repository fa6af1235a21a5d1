#include "Sandbox.h"
#include "TestFiles.h"
#include "ToolProcess.h"
#include "TreeSnapshot.h"
#include "VersionCases.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// vesk-mkpackage as a publisher runs it: what it writes, what it refuses, and that a refusal
// writes nothing.
class TestMkpackage : public QObject
{
    Q_OBJECT

private:
    Sandbox sandbox;
    const QString tool = QStringLiteral(VESK_MKPACKAGE);
    std::unique_ptr<QTemporaryDir> work;

    QString path(const QString &name) const { return work->filePath(name); }

    QStringList publishArguments(const QString &version) const
    {
        return {QStringLiteral("--name"),      QStringLiteral("core"),
                QStringLiteral("--type"),      QStringLiteral("app"),
                QStringLiteral("--version"),   version,
                QStringLiteral("--payload"),   path(QStringLiteral("payload")),
                QStringLiteral("--packages"),  path(QStringLiteral("www")),
                QStringLiteral("--catalogue"), path(QStringLiteral("catalogue"))};
    }

    ToolProcess::Result publish(const QString &version)
    {
        return ToolProcess::run(tool, publishArguments(version));
    }

private slots:
    void init()
    {
        work = std::make_unique<QTemporaryDir>();
        QVERIFY(TestFiles::write(path(QStringLiteral("payload/lib/libvesk.so")), "library\n"));
    }

    void versionsOutOfTheGrammarAreRefused_data()
    {
        QTest::addColumn<QString>("version");
        for (const QString &version : VersionCases::invalid())
            QTest::newRow(VersionCases::rowName(version)) << version;
    }

    void versionsOutOfTheGrammarAreRefused()
    {
        QFETCH(QString, version);
        const auto before = TreeSnapshot::of(work->path());
        const ToolProcess::Result result = publish(version);
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.errors.contains(version.isEmpty()
                                            ? QByteArray("a version is needed")
                                            : "\"" + version.toUtf8() + "\" is not a version"),
                 result.errors.constData());
        QCOMPARE(TreeSnapshot::difference(before, TreeSnapshot::of(work->path())), QString());
    }

    void versionsOfTheGrammarArePublished_data()
    {
        QTest::addColumn<QString>("version");
        for (const QString &version : VersionCases::valid())
            QTest::newRow(VersionCases::rowName(version)) << version;
    }

    void versionsOfTheGrammarArePublished()
    {
        QFETCH(QString, version);
        const ToolProcess::Result result = publish(version);
        QVERIFY2(result.exitCode == 0, result.errors.constData());
        QCOMPARE(result.output, "core " + version.toUtf8() + " published\n");
        QVERIFY(
            QFileInfo::exists(path(QStringLiteral("catalogue/vesk_core_app-%1.xml").arg(version))));
    }
};

QTEST_GUILESS_MAIN(TestMkpackage)
#include "tst_mkpackage.moc"
