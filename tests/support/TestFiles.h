#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

class QWidget;

// Small file and window helpers shared by the tests.
class TestFiles
{
public:
    // Writes data, creating missing directories; sets the permissions when any are given.
    static bool write(const QString &path, const QByteArray &data = "x",
                      QFile::Permissions permissions = QFile::Permissions());
    // The file's content, or "<missing>".
    static QByteArray read(const QString &path);
    // The visible top-level window of that object name, or null.
    static QWidget *visibleWindow(const char *objectName);
};
