#pragma once

#include <QObject>

class QPlainTextEdit;
class QPushButton;
class QWidget;
class VeskUpdaterEngine;

// The first window of an interactive run: offers the updates and shows their changelog.
class VeskChangelogDialog : public QObject
{
    Q_OBJECT

public:
    explicit VeskChangelogDialog(VeskUpdaterEngine *engine);

private slots:
    void toggleChangelog();
    void downloadNow();

private:
    QString changelogText() const;

    VeskUpdaterEngine *engine;
    QPlainTextEdit *details;
    QPushButton *toggleButton;
    QWidget *window;
};
