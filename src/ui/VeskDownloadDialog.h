#pragma once

#include <QObject>

class QProgressBar;
class QWidget;
class VeskUpdaterEngine;

// Shows the download of all packages with one progress bar; hands over to the install window.
class VeskDownloadDialog : public QObject
{
    Q_OBJECT

public:
    explicit VeskDownloadDialog(VeskUpdaterEngine *engine);

private slots:
    void error(const QString &str);
    void finished();

private:
    VeskUpdaterEngine *engine;
    QProgressBar *progress;
    QWidget *window;
};
