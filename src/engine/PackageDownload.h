#pragma once

#include "BackgroundHash.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

// The download of one package: it owns its request and the file it writes, and leaves no
// partial file behind when it fails or is aborted. A dropped connection, a stall or a server
// error is tried again, after a growing wait when nothing arrived, resuming where the file
// stopped when the server proves that the file is still the same; the package ends only with
// every announced byte.
class PackageDownload : public QObject
{
    Q_OBJECT

public:
    struct Policy
    {
        // No byte for this long ends an attempt.
        int stallMs = 30000;
        // The waits before the second, third, ... of the attempts in a row that bring nothing;
        // their number bounds those attempts. After an attempt that got further into the package
        // than any before, the next one follows at once, and the count starts again.
        QList<int> retryWaitsMs{1000, 2000, 4000, 8000};
        // What must stay free on the download directory's file system while a body of unknown
        // length is written (at most a tenth of what was free).
        qint64 spaceMargin = 64 * 1024 * 1024;
    };

    PackageDownload(QNetworkAccessManager &network, const QUrl &url, const QString &file,
                    QObject *parent = nullptr);
    ~PackageDownload() override;

    void setPolicy(const Policy &policy) { rules = policy; }
    // Packages come from port 80 of their link's host, whatever the link says; tests serve them
    // from a port of their own.
    void setPort(quint16 packagePort) { port = packagePort; }
    QString fileName() const { return file.fileName(); }
    // The file the download wrote, still open for reading and writing once it has finished, so
    // that the archive is read through it and never opened again by name; -1 before.
    int handle() const { return done && file.isOpen() ? file.handle() : -1; }
    // A missing file (404) is no failure: finished() follows with nothing stored. For files
    // whose absence is a fact to report later, not an error of the download.
    void setMissingAllowed(bool allowed) { missingAllowed = allowed; }
    bool isMissing() const { return missing; }
    // Keeps at most this many bytes of the file and ends there, the rest unread: for small files
    // whose reader refuses larger ones anyway.
    void setMaxBytes(qint64 bytes) { maxBytes = bytes; }
    // The BLAKE2b-512 hash of the file, taken as its bytes arrive, so that little is left to do
    // once the last one is in; empty until the download has finished.
    QByteArray hash() const { return fileHash; }

    // Asks for the package's size with HEAD; sized() follows, with -1 when the server told none
    // or does not take HEAD.
    void requestSize();
    // Fetches the package with GET into the file.
    void start();
    // Stops at once, also during a wait between attempts; no further signal.
    void abort();
    // Stops, and removes the file even when the download had finished.
    void remove();
    bool isDone() const { return done; }

signals:
    void sized(qint64 length);
    // The first GET is on its way to the server: a request sent now waits behind it on its
    // connection rather than in front of it.
    void sent();
    // The whole length of the package, when the server announces one.
    void announced(qint64 length);
    // The bytes of the package stored so far; fewer than before when an attempt starts over.
    void received(qint64 bytes);
    void finished();
    void failed(const QString &reason);

private:
    // Resend: again at once, as the request never got an answer.
    enum class Verdict { Continue, Retry, Resend, StartOver, Fail };

    QNetworkReply *send(bool head);
    QNetworkReply *takeReply();
    void headFinished();
    void attempt();
    void headersArrived();
    void dataArrived();
    void attemptFinished();
    void stalled();
    void complete();
    Verdict judgeHeaders(QNetworkReply *response, QString &reason);
    QString store(QNetworkReply *response);
    void endAttempt(Verdict verdict, const QString &reason);
    void startOver();
    void fail(const QString &reason);
    void discard();

    QNetworkAccessManager &network;
    QUrl url;
    QFile file;
    Policy rules;
    quint16 port;
    QPointer<QNetworkReply> reply;
    QTimer stall;
    QTimer retryWait;
    int attempts = 0;    // in a row without new bytes
    qint64 furthest = 0; // the most of the package ever stored: only bytes past it are new
    bool startedOver = false;
    bool headersJudged = false;
    QByteArray validator; // ETag or Last-Modified of the first answer
    qint64 total = -1;    // the whole length, when announced
    qint64 limit = -1;    // the most a body of unknown length may take
    bool missingAllowed = false;
    qint64 maxBytes = -1;
    BackgroundHash hashing;
    QByteArray fileHash;
    bool missing = false;
    bool done = false;
    int gets = 0;
    bool resentUnanswered = false;
};
