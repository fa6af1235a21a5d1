#pragma once

#include <QObject>

class QProgressBar;
class QWidget;
class VeskUpdaterEngine;

// Runs the installation of the downloaded packages and shows its progress.
class VeskInstallDialog : public QObject
{
    Q_OBJECT

public:
    explicit VeskInstallDialog(VeskUpdaterEngine *engine);

private slots:
    void finished();

private:
    VeskUpdaterEngine *engine;
    QWidget *window;
    QProgressBar *progress;
};
