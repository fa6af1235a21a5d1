#pragma once

#include "engine/PackageDownload.h"
#include "engine/PackageTransfer.h"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <vector>

class DownloadMeter;
class QNetworkAccessManager;

// The download of one run's packages, shown as one overall figure. The sizes of all packages
// are asked for together, the room for them is checked before the first byte, and then up to a
// limit of packages (each with its signature) are fetched at once, over the connections the
// sizes were asked on. The packages keep the order in which they were added, which is the
// order of installation. The first package that fails stops the others, and its reason is the
// run's; a run that fails or is cancelled leaves no file.
//
// While several packages arrive at once, the one shown is the earliest still in progress:
// shown() names a package once, when it becomes that one, so the names follow the order of
// installation and none is skipped that took any time.
class DownloadRun : public QObject
{
    Q_OBJECT

public:
    static constexpr int DefaultParallel = 4;

    DownloadRun(QNetworkAccessManager &network, const QString &directory, DownloadMeter &meter);
    ~DownloadRun() override;

    // The next package of the run, from the first of its sources that delivers it.
    PackageTransfer &add(const QString &name, const QList<PackageTransfer::Source> &sources,
                         bool withSignature);
    void setPolicy(const PackageDownload::Policy &policy) { rules = policy; }
    void setPort(quint16 packagePort) { port = packagePort; }
    // How many packages are fetched at once; at least one.
    void setParallel(int transfers) { parallel = qMax(1, transfers); }

    int count() const { return int(transfers.size()); }
    const PackageTransfer &transfer(int index) const { return *transfers.at(size_t(index)); }

    // Sizes, room, transfers: finished() or failed() follows (nothing without packages).
    void start();
    // Stops every transfer at once and leaves no file; no further signal.
    void abort();

signals:
    // Every size is known and the room is there: the packages themselves are on their way.
    void sized();
    void shown(const QString &name);
    // The share of the whole download done, in percent; it never goes back.
    void progress(int percent);
    void finished();
    void failed(const QString &reason);

private:
    enum class Phase { Idle, Sizing, Transferring, Finished, Stopped };

    void sizeNext();
    void transferSized();
    qint64 totalLength() const;
    bool roomForDownload();
    void startNext();
    void transferProgressed();
    void transferFinished();
    void transferFailed(const QString &reason);
    void showEarliest();
    void stop();

    QNetworkAccessManager &network;
    QString directory;
    DownloadMeter &meter;
    PackageDownload::Policy rules;
    quint16 port;
    int parallel = DefaultParallel;
    Phase phase = Phase::Idle;
    std::vector<std::unique_ptr<PackageTransfer>> transfers;
    int nextToSize = 0;
    int sizedCount = 0;
    int nextToStart = 0;
    int finishedCount = 0;
    int shownIndex = -1;
    int lastPercent = 0;
};
