/*
 * File and window helpers for tests: write() and read() handle whole files, and visibleWindow()
 * searches the application's top-level widgets.
 */
#include "TestFiles.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QWidget>

bool TestFiles::write(const QString &path, const QByteArray &data, QFile::Permissions permissions)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size())
        return false;
    file.close();
    // Empty permissions skip setPermissions and leave whatever the file got on creation.
    return !permissions || QFile::setPermissions(path, permissions);
}

QByteArray TestFiles::read(const QString &path)
{
    QFile file(path);
    // A file that really holds "<missing>" reads the same as an absent one.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QWidget *TestFiles::visibleWindow(const char *objectName)
{
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        if (window->isVisible() && window->objectName() == QLatin1String(objectName))
            return window;
    }
    return nullptr;
}
