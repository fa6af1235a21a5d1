#pragma once

#include <QFile>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

// The download of one package: it owns its request and the file it writes, reports as it goes,
// and leaves no partial file behind when it fails or is aborted.
class PackageDownload : public QObject
{
    Q_OBJECT

public:
    PackageDownload(QNetworkAccessManager &network, const QUrl &url, const QString &file,
                    QObject *parent = nullptr);
    ~PackageDownload() override;

    QString fileName() const { return file.fileName(); }

    // Asks for the package's size with HEAD; sized() follows, with -1 when the server told none
    // or does not take HEAD.
    void requestSize();
    // Fetches the package with GET into the file.
    void start();
    // Stops at once; no further signal.
    void abort();

signals:
    void sized(qint64 length);
    // The length the GET announces, when it announces one.
    void announced(qint64 length);
    // The bytes of the package stored so far.
    void received(qint64 bytes);
    void finished();
    void failed(const QString &reason);

private:
    QNetworkReply *send(bool head);
    QNetworkReply *takeReply();
    void headFinished();
    void dataArrived();
    void getFinished();
    QString store(QNetworkReply *response);
    void fail(const QString &reason);
    void discard();

    QNetworkAccessManager &network;
    QUrl url;
    QFile file;
    QPointer<QNetworkReply> reply;
    bool announcedLength = false;
    bool complete = false;
};
