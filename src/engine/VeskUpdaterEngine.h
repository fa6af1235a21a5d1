#pragma once

#include "FixScript.h"
#include "ProcessContext.h"
#include "UpdateCheck.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVector>

#include <memory>
#include <vector>

class QNetworkReply;
class Update;
class VeskUpdatePackage;

// The hub of one update run: owns the available updates, checks for them, downloads their
// packages and installs them, and reports to the windows through its signals.
class VeskUpdaterEngine : public QObject
{
    Q_OBJECT

public:
    enum DownloadState { Idle = 0, Sizing = 1, Downloading = 2, Aborted = 3 };

    VeskUpdaterEngine();
    ~VeskUpdaterEngine() override;

    bool checkUpdates();
    bool updatesAvailable();
    QVector<Update *> getUpdates() const;
    QString getLog() const;

    QString getDownloadDir() const { return downloadDir; }
    // Tests and tools run the engine on behalf of another installation than the running binary.
    void setProcessContext(const ProcessContext &context) { process = context; }
    // Tests point the check at a server of their own and shorten its waits.
    UpdateCheck &updateCheck() { return check; }
    void setFixScriptLimit(int ms) { fixScriptLimitMs = ms; }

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
    void requestFinished();
    void dataReadProgress();
    void responseHeaderReceived();

private:
    void clearUpdates();

    QString archiveFile(const Update *update) const;
    void getUpdatesSize();
    void requestSize();
    void downloadUpdates();
    void getCurUpdate();
    void getNextUpdate();
    QNetworkReply *send(const QByteArray &verb, int index);
    QNetworkReply *takeReply();
    QString statusError(QNetworkReply *response) const;
    static bool sizeRefused(QNetworkReply *response);
    void discardArchive();
    QString storeReceived(QNetworkReply *response);
    void addSize(QNetworkReply *response);
    int percentDone();

    using Packages = std::vector<std::unique_ptr<VeskUpdatePackage>>;
    bool installPackage(int index, Packages &packages, QString &failure);
    void abandonRun(int failed, const QString &failure, Packages &packages);
    bool rollBack(Packages &packages);
    void runFixScript();

    UpdateCheck check;
    QNetworkAccessManager http;
    QString log;
    QFile file;
    QVector<Update *> updates;
    int curUpdate = 0;
    QString downloadDir;
    qint64 lastDone = 0;
    qint64 totalDone = 0;
    qint64 totalSize = 0;
    QVector<bool> sized;
    int lastPercent = 0;
    QPointer<QNetworkReply> reply;
    DownloadState state = Idle;
    ProcessContext process;
    int fixScriptLimitMs = FixScript::DefaultLimitMs;
};
