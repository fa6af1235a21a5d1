#pragma once

#include <QObject>

class QProgressBar;
class QWidget;
class VeskUpdaterEngine;

// Runs the installation of the downloaded packages and shows its progress. While the run works
// the window cannot be closed: the installation, its rollback, fix.sh and the summary must end
// what they began.
class VeskInstallDialog : public QObject
{
    Q_OBJECT

public:
    explicit VeskInstallDialog(VeskUpdaterEngine *engine);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private slots:
    void finished();

private:
    VeskUpdaterEngine *engine;
    QWidget *window;
    QProgressBar *progress;
    bool running = true;
};
