/*
 * Builds windows from embedded .ui resources with QUiLoader and ties each controller's lifetime to
 * its window. A form that cannot be loaded, or that lacks a required child, stops the program
 * through qFatal.
 */
#include "ui/FormLoader.h"

#include <QFile>
#include <QUiLoader>

QWidget *FormLoader::load(const QString &resource, QObject *controller)
{
    QUiLoader loader;
    QFile file(resource);
    file.open(QIODevice::ReadOnly);
    QWidget *window = loader.load(&file, nullptr);
    file.close();
    if (!window)
        qFatal("Cannot load the form %s: %s", qPrintable(resource),
               qPrintable(loader.errorString()));
    // Deferred deletion, so a controller slot that is running while the window goes can still
    // finish.
    QObject::connect(window, &QObject::destroyed, controller, &QObject::deleteLater);
    return window;
}

void FormLoader::show(QWidget *window)
{
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setVisible(true);
}

void FormLoader::missingChild(QWidget *window, const char *objectName)
{
    qFatal("The form %s has no child %s", qPrintable(window->objectName()), objectName);
}
