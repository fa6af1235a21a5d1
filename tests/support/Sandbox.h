#pragma once

#include <QString>
#include <QTemporaryDir>

// Points TMPDIR and HOME at private temporary directories for the whole test process, so that
// no test touches the machine's real download directory or the user's home.
class Sandbox
{
public:
    Sandbox();

    QString temp() const { return tempDir.path(); }
    QString home() const { return homeDir.path(); }
    QString path(const QString &name) const { return base.filePath(name); }

private:
    QTemporaryDir base;
    QTemporaryDir tempDir;
    QTemporaryDir homeDir;
};
