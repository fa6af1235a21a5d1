/*
 * Fetches one package, and its signature when asked for, from one source at a time, through
 * PackageDownload objects that prepare() makes on the first requestSize() or start(). The package
 * download's signals keep size and bytes current, and each change is reported by progressed().
 * finished() comes once both downloads are done. A failure of either moves on to the next source
 * and repeats the sizing or fetching that was under way; after the last source, failed() is
 * emitted.
 */
#include "PackageTransfer.h"

#include "Endpoints.h"

#include "PackageSignature.h"

PackageTransfer::PackageTransfer(QNetworkAccessManager &network, const QString &name,
                                 const QList<Source> &sources, bool withSignature)
    : network(network), title(name), sources(sources), withSignature(withSignature),
      port(Endpoints::PackagePort)
{
}

PackageTransfer::~PackageTransfer() = default;

void PackageTransfer::prepare()
{
    const Source &from = sources.at(current);
    download = std::make_unique<PackageDownload>(network, from.link, from.file);
    download->setPolicy(rules);
    download->setPort(port);
    connect(download.get(), &PackageDownload::sized, this, &PackageTransfer::packageSized);
    connect(download.get(), &PackageDownload::announced, this, [this](qint64 announced) {
        // A size told by HEAD takes precedence; the GET's announced length only fills in when none
        // is known.
        if (size >= 0)
            return;
        size = announced;
        emit progressed();
    });
    connect(download.get(), &PackageDownload::received, this, [this](qint64 stored) {
        bytes = stored;
        emit progressed();
    });
    connect(download.get(), &PackageDownload::finished, this, &PackageTransfer::partDone);
    connect(download.get(), &PackageDownload::failed, this, &PackageTransfer::sourceFailed);
    connect(download.get(), &PackageDownload::sent, this, &PackageTransfer::startSignature);
    if (!withSignature)
        return;
    QUrl link = from.link;
    link.setPath(link.path() + QLatin1String(".minisig"));
    // A missing signature is no download error: the installation then refuses the package.
    signature =
        std::make_unique<PackageDownload>(network, link, from.file + QLatin1String(".minisig"));
    signature->setPolicy(rules);
    signature->setPort(port);
    signature->setMissingAllowed(true);
    // Bytes past the signature reader's limit are not kept, and the download ends there.
    signature->setMaxBytes(PackageSignature::MaxFileSize);
    connect(signature.get(), &PackageDownload::finished, this, &PackageTransfer::partDone);
    connect(signature.get(), &PackageDownload::failed, this, &PackageTransfer::sourceFailed);
}

void PackageTransfer::requestSize()
{
    sizing = true;
    if (!download)
        prepare();
    download->requestSize();
}

void PackageTransfer::packageSized(qint64 announced)
{
    sizing = false;
    size = announced;
    emit sized();
}

void PackageTransfer::start()
{
    started = true;
    if (!download)
        prepare();
    download->start();
}

// The signature is asked for once the package's request is on its way, so that it waits behind
// a transfer already under way (its own, when the others are busy) and never goes out in front
// of another package.
void PackageTransfer::startSignature()
{
    if (signature && !signatureStarted && !stopped) {
        signatureStarted = true;
        signature->start();
    }
}

void PackageTransfer::partDone()
{
    // The arrived flag makes packageArrived() fire once. Calling startSignature() here starts the
    // signature when sent() did not, and its own flags prevent a second start.
    if (download->isDone() && !arrived) {
        arrived = true;
        startSignature();
        emit packageArrived();
    }
    // The signature counts only when one exists; done keeps finished() from firing twice when both
    // parts report.
    if (done || !download->isDone() || (signature && !signature->isDone()))
        return;
    done = true;
    emit finished();
}

void PackageTransfer::abort()
{
    abortSignature();
    if (download)
        download->remove();
}

void PackageTransfer::abortSignature()
{
    stopped = true;
    if (signature)
        signature->remove();
}

// The failed source's downloads may be the ones reporting: they go once the report is over.
void PackageTransfer::sourceFailed(const QString &reason)
{
    // On the last source the transfer gives up, and abort() removes its files before the failure
    // is reported.
    if (current + 1 >= sources.size()) {
        abort();
        emit failed(reason);
        return;
    }
    abort();
    stopped = false;
    signatureStarted = false;
    arrived = false;
    download.release()->deleteLater();
    if (signature)
        signature.release()->deleteLater();
    ++current;
    size = -1;
    bytes = 0;
    emit progressed();
    // Only packageSized() clears sizing, so a failure during HEAD repeats HEAD on the next source;
    // otherwise a started transfer starts its GET again.
    if (sizing)
        requestSize();
    else if (started)
        start();
}
