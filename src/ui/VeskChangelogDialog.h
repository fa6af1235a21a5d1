#pragma once

#include <QObject>

class QPlainTextEdit;
class QPushButton;
class QWidget;
class RunHost;
class VeskUpdaterEngine;

// The first window of an interactive run: offers the updates and shows their changelog.
class VeskChangelogDialog : public QObject
{
    Q_OBJECT

public:
    // Boxes are shown through host, which must outlive the window.
    VeskChangelogDialog(VeskUpdaterEngine *engine, RunHost &host);

private slots:
    void toggleChangelog();
    void downloadNow();

private:
    QString changelogText() const;

    VeskUpdaterEngine *engine;
    RunHost &host;
    QPlainTextEdit *details;
    QPushButton *toggleButton;
    QWidget *window;
};
