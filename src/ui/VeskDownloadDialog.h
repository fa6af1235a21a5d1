#pragma once

#include <QObject>

class QLabel;
class QLocale;
class QProgressBar;
class QWidget;
class RunHost;
class VeskUpdaterEngine;

// Shows the download of all packages with one progress bar; hands over to the install window.
class VeskDownloadDialog : public QObject
{
    Q_OBJECT

public:
    // Boxes are shown through host, which must outlive the window.
    VeskDownloadDialog(VeskUpdaterEngine *engine, RunHost &host);

    // "12,3 MB z 45,0 MB — 3,2 MB/s, zostało 10 s" in Polish: the sizes in the user's locale.
    static QString describe(const QLocale &locale, qint64 done, qint64 total, qint64 bytesPerSecond,
                            qint64 secondsLeft);

private slots:
    void error(const QString &str);
    void finished();
    void showMeasure(qint64 done, qint64 total, qint64 bytesPerSecond, qint64 secondsLeft);

private:
    void addStatusBelow(QLabel *text);
    static QString duration(qint64 seconds);

    VeskUpdaterEngine *engine;
    RunHost &host;
    QLabel *status = nullptr;
    QProgressBar *progress;
    QWidget *window;
};
