#pragma once

#include "PackageDownload.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>

class QNetworkAccessManager;

// One package of a run with its detached signature (the link with ".minisig" appended): sized
// with HEAD, then fetched with GET; the signature is asked for as soon as the package arrives,
// so that its request can wait on a connection behind a transfer under way and costs no round
// trip of its own.
//
// A package may have several sources, the preferred one first: when a source fails (a missing
// file, or any failure of its download), its files go and the next source is taken, from its
// size on. The run sees only the length and the bytes of whichever source is at work.
class PackageTransfer : public QObject
{
    Q_OBJECT

public:
    struct Source
    {
        QUrl link;
        // Where the package is stored; its signature goes beside it, with ".minisig" appended.
        QString file;
    };

    PackageTransfer(QNetworkAccessManager &network, const QString &name,
                    const QList<Source> &sources, bool withSignature);
    ~PackageTransfer() override;

    void setPolicy(const PackageDownload::Policy &policy) { rules = policy; }
    void setPort(quint16 packagePort) { port = packagePort; }

    QString name() const { return title; }
    // The length that counts in the run's total: told by HEAD or, failing that, by the GET;
    // -1 while unknown.
    qint64 length() const { return size; }
    // The bytes of the package stored so far.
    qint64 received() const { return bytes; }
    bool isStarted() const { return started; }
    bool isDone() const { return done; }
    // The index of the source that is at work, or that delivered the package.
    int sourceIndex() const { return current; }
    const Source &source() const { return sources.at(current); }
    // The package's download, once it has finished: its open file and its hash.
    const PackageDownload *package() const { return download.get(); }

    // Asks for the size; sized() follows, or failed().
    void requestSize();
    // Fetches the package and its signature; finished() follows once both are stored, or
    // failed().
    void start();
    // Stops at once and leaves no file of this package; no further signal.
    void abort();
    // The same for the signature alone, whose request may wait behind another transfer.
    void abortSignature();

signals:
    void sized();
    // The length or the bytes received changed.
    void progressed();
    // The package itself is stored; its signature may still be on its way, behind another
    // transfer.
    void packageArrived();
    void finished();
    void failed(const QString &reason);

private:
    void prepare();
    void sourceFailed(const QString &reason);
    void packageSized(qint64 announced);
    void partDone();
    void startSignature();

    QNetworkAccessManager &network;
    QString title;
    QList<Source> sources;
    bool withSignature;
    PackageDownload::Policy rules;
    quint16 port = 0;
    int current = 0;
    bool sizing = false;
    bool started = false;
    bool done = false;
    bool stopped = false;
    bool signatureStarted = false;
    bool arrived = false;
    qint64 size = -1;
    qint64 bytes = 0;
    std::unique_ptr<PackageDownload> download;
    std::unique_ptr<PackageDownload> signature;
};
