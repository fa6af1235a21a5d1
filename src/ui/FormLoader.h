#pragma once

#include <QString>
#include <QWidget>

class QObject;

// Every window is built the same way from its embedded form: the loaded top-level widget is the
// window, and the controller object goes when its window has gone.
class FormLoader
{
public:
    // Loads ":/res/<form>.ui" into a new top-level window whose destruction deletes controller.
    static QWidget *load(const QString &resource, QObject *controller);

    // A child that the controller relies on; a form without it is a broken build.
    template <class T> static T *child(QWidget *window, const char *objectName)
    {
        T *found = window->findChild<T *>(QLatin1String(objectName));
        if (!found)
            missingChild(window, objectName);
        return found;
    }

    // The window deletes itself when closed.
    static void show(QWidget *window);

private:
    [[noreturn]] static void missingChild(QWidget *window, const char *objectName);
};
