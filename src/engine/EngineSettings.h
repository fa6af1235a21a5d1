#pragma once

#include "engine/DownloadRun.h"
#include "engine/Endpoints.h"
#include "engine/FixScript.h"
#include "engine/PackageDownload.h"
#include "engine/ProcessContext.h"
#include "engine/UpdateCheck.h"

#include <QString>

// Everything an engine is told from outside, given once when it is made: a run never changes
// its mind halfway, and a test or tool states in one place how its engine differs from the
// product's. Every default is what the product uses.
struct EngineSettings
{
    // Tests and tools run the engine on behalf of another installation than the running binary.
    ProcessContext process = ProcessContext::current();
    QString updateServerHost = QString::fromLatin1(Endpoints::UpdateServerHost);
    quint16 updateServerPort = Endpoints::UpdateServerPort;
    UpdateCheck::Waits checkWaits;
    // Packages come from this port of their link's host, whatever the link says.
    quint16 packagePort = Endpoints::PackagePort;
    // How downloads wait for a stalled server and try again.
    PackageDownload::Policy downloadPolicy;
    // How many packages are fetched at once.
    int parallelDownloads = DownloadRun::DefaultParallel;
    int fixScriptLimitMs = FixScript::DefaultLimitMs;
    // How long the client may take to prove, after an installation, that it starts.
    int trialLimitMs = Endpoints::TrialWaitMs;
    // Whether a package needs a signature when no update key is installed; the build decides.
#ifdef VESK_REQUIRE_SIGNATURES
    bool signaturesRequired = true;
#else
    bool signaturesRequired = false;
#endif
};
