#include "engine/DownloadRun.h"

#include "engine/DownloadDirectory.h"
#include "engine/DownloadMeter.h"
#include "engine/Endpoints.h"

#include "query/Translation.h"

#include <QDir>
#include <QLocale>
#include <QStorageInfo>

DownloadRun::DownloadRun(QNetworkAccessManager &network, const QString &directory,
                         DownloadMeter &meter)
    : network(network), directory(QDir::cleanPath(directory)), meter(meter),
      port(Endpoints::PackagePort)
{
}

DownloadRun::~DownloadRun() = default;

PackageTransfer &DownloadRun::add(const QString &name,
                                  const QList<PackageTransfer::Source> &sources, bool withSignature)
{
    transfers.push_back(std::make_unique<PackageTransfer>(network, name, sources, withSignature));
    PackageTransfer *transfer = transfers.back().get();
    connect(transfer, &PackageTransfer::sized, this, &DownloadRun::transferSized);
    connect(transfer, &PackageTransfer::progressed, this, &DownloadRun::transferProgressed);
    connect(transfer, &PackageTransfer::finished, this, &DownloadRun::transferFinished);
    // A package's connection is free once the package is in: its signature, small, rides
    // behind whichever transfer it was sent behind and holds no place of its own.
    connect(transfer, &PackageTransfer::packageArrived, this, &DownloadRun::startNext);
    connect(transfer, &PackageTransfer::failed, this, &DownloadRun::transferFailed);
    return *transfer;
}

void DownloadRun::start()
{
    if (phase != Phase::Idle || transfers.empty())
        return;
    phase = Phase::Sizing;
    for (const auto &transfer : transfers) {
        transfer->setPolicy(rules);
        transfer->setPort(port);
    }
    // Together, but on no more connections than the packages will use.
    for (int i = 0; i < parallel && phase == Phase::Sizing; ++i)
        sizeNext();
}

void DownloadRun::sizeNext()
{
    if (nextToSize < count())
        transfers.at(size_t(nextToSize++))->requestSize();
}

void DownloadRun::transferSized()
{
    if (phase != Phase::Sizing)
        return;
    if (++sizedCount < count()) {
        sizeNext();
        return;
    }
    phase = Phase::Transferring;
    emit sized();
    if (phase != Phase::Transferring || !roomForDownload())
        return;
    meter.start(totalLength());
    for (int i = 0; i < parallel && phase == Phase::Transferring; ++i)
        startNext();
}

// The lengths known so far; a package of unknown length counts as nothing.
qint64 DownloadRun::totalLength() const
{
    qint64 total = 0;
    for (const auto &transfer : transfers)
        total += qMax<qint64>(0, transfer->length());
    return total;
}

// The sizes the servers told are weighed against the room there is before the first byte is
// written.
bool DownloadRun::roomForDownload()
{
    const qint64 total = totalLength();
    const qint64 free = QStorageInfo(directory).bytesAvailable();
    if (free < 0 || total <= free)
        return true;
    transferFailed(
        Translation::of(
            QT_TRANSLATE_NOOP("translation",
                              "There is not enough free space in %1: %2 are needed, %3 are free."))
            .arg(directory, QLocale::system().formattedDataSize(total),
                 QLocale::system().formattedDataSize(free)));
    return false;
}

void DownloadRun::startNext()
{
    if (phase != Phase::Transferring || nextToStart >= count())
        return;
    if (!DownloadDirectory::isSafe(directory)) {
        transferFailed(
            Translation::of(
                QT_TRANSLATE_NOOP("translation", "The download directory %1 is not safe to use"))
                .arg(directory));
        return;
    }
    transfers.at(size_t(nextToStart++))->start();
    showEarliest();
}

void DownloadRun::showEarliest()
{
    int earliest = qMax(0, shownIndex);
    while (earliest < nextToStart && transfers.at(size_t(earliest))->isDone())
        ++earliest;
    if (phase != Phase::Transferring || earliest >= nextToStart || earliest == shownIndex)
        return;
    shownIndex = earliest;
    emit shown(transfers.at(size_t(earliest))->name());
}

// A total that grows on the way (a size learnt only from the GET, another source) must not
// move the bar backwards.
void DownloadRun::transferProgressed()
{
    if (phase != Phase::Transferring)
        return;
    qint64 total = 0;
    qint64 done = 0;
    for (const auto &transfer : transfers) {
        total += qMax<qint64>(0, transfer->length());
        done += transfer->received();
    }
    meter.update(done, total);
    if (total > 0)
        lastPercent = qMax(lastPercent, int(qMin<qint64>(100, done * 100 / total)));
    emit progress(lastPercent);
}

void DownloadRun::transferFinished()
{
    if (phase != Phase::Transferring)
        return;
    if (++finishedCount < count()) {
        showEarliest();
        return;
    }
    phase = Phase::Finished;
    meter.stop();
    emit finished();
}

void DownloadRun::transferFailed(const QString &reason)
{
    if (phase == Phase::Finished || phase == Phase::Stopped)
        return;
    stop();
    emit failed(reason);
}

void DownloadRun::abort()
{
    stop();
}

void DownloadRun::stop()
{
    phase = Phase::Stopped;
    meter.stop();
    // Requests that wait behind others go first, the latest first: one whose connection ended
    // before it was withdrawn would be sent again on another.
    for (const auto &transfer : transfers)
        transfer->abortSignature();
    for (auto transfer = transfers.rbegin(); transfer != transfers.rend(); ++transfer)
        (*transfer)->abort();
}
