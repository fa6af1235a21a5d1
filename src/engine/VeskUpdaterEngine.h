#pragma once

#include "engine/DownloadMeter.h"
#include "engine/DownloadRun.h"
#include "engine/EngineSettings.h"
#include "engine/PackageDownload.h"
#include "engine/UpdateCheck.h"

#include "package/Installation.h"
#include "package/TrustedKeys.h"
#include "query/InstalledVersions.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVector>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class InstallationRun;
class QThread;
class RunHost;
class Update;
class UpdaterLock;

// The hub of one update run: owns the available updates, checks for them, downloads their
// packages and installs them, and reports to the windows through its signals. What it has to
// tell or ask the user goes through its RunHost; it shows no window itself.
class VeskUpdaterEngine : public QObject
{
    Q_OBJECT

public:
    enum DownloadState { Idle = 0, Sizing = 1, Downloading = 2, Aborted = 3 };

    explicit VeskUpdaterEngine(const EngineSettings &settings = EngineSettings());
    ~VeskUpdaterEngine() override;

    bool checkUpdates();
    bool updatesAvailable();
    QVector<Update *> getUpdates() const;
    QString getLog() const;

    QString getDownloadDir() const { return downloadDir; }
    // Where the package of the update at index is stored, below the download directory.
    QString getArchiveFile(int index) const { return archiveFile(index); }
    // What the engine was made with; they hold for its whole life.
    const EngineSettings &settings() const { return settings_; }
    // Without a host nothing is shown, the answer to every question is Abort, and the process
    // is neither ended nor restarted.
    void setHost(RunHost *runHost) { host = runHost; }
    // Bytes, speed and time left of the download, for the download window.
    const DownloadMeter &getDownloadMeter() const { return meter; }
    // What the user is told when a rollback could not put everything back.
    static QString rollbackFailedText(const QString &backups);

    bool installSuccess = false;

signals:
    void downloadProgress(int done);
    void downloadFile(const QString &name);
    void downloadFinished();
    void installProgress(int done);
    void installFile(const QString &name);
    void installFinished();
    void error(const QString &str);

public slots:
    void beginDownload();
    void abortDownload();
    void installUpdates();

private slots:
    // The download run's reports, passed on to the windows.
    void requestFinished();
    void dataReadProgress(int percent);
    void responseHeaderReceived();
    void packageInstalled(bool success);
    void rolledBack();
    void runCommitted();

private:
    void clearUpdates();
    bool takeLock();
    bool recoverInterruptedRun();
    std::unique_ptr<DownloadRun> newDownloadRun();
    QList<PackageTransfer::Source> sourcesOf(int index) const;
    QString archiveFile(int index) const;
    QString storedFile(int index, const QUrl &link) const;
    QUrl deltaLink(int index) const;
    QString installedVersionOf(const Update *update) const;
    bool fetchedDelta(int index) const;
    Installation::Package packageOf(int index, const QString &archive,
                                    const PackageDownload *stored) const;
    void fetchWholePackage(int index, const QString &reason);
    void installWholePackage(int index);
    QString rootOf(const Update *update) const;
    const TrustedKeys &trustedKeys();
    bool verifying();

    void downloadFailed(const QString &reason);

    void failRun(const QString &name, const QString &detail);
    void startTrial();
    void trialEnded(const QString &verdict);
    void writeLog();
    void runFixScript(const std::function<void()> &then);
    void runBeside(const std::function<void()> &work, const std::function<void()> &done);
    void endRun();
    QString programTitle() const;

    const EngineSettings settings_;
    UpdateCheck check;
    QNetworkAccessManager http;
    QString log;
    QVector<Update *> updates;
    QString downloadDir;
    std::unique_ptr<DownloadRun> download;
    // The whole package of an update whose delta could not be used.
    std::unique_ptr<DownloadRun> wholeDownload;
    InstalledVersions installed;
    std::optional<TrustedKeys> keys;
    DownloadMeter meter;
    DownloadState state = Idle;
    RunHost *host = nullptr;
    std::unique_ptr<InstallationRun> run;
    QThread *worker = nullptr;
    bool retry = false;
    // The installed files did not prove themselves: fix.sh runs again for the restored ones.
    bool trialFailed = false;
    // The process ends once the run has ended, never while a box of it is still to be shown.
    bool quitAtEnd = false;
    // Held from the update check to the end of the run: one updater at a time.
    std::shared_ptr<UpdaterLock> lock;
};
