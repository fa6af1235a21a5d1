#include "InstallationRun.h"

#include <QThread>

InstallationRun::InstallationRun(const QList<Installation::Package> &packages, const QString &home)
    : work(packages, home)
{
}

InstallationRun::~InstallationRun()
{
    if (worker)
        worker->wait();
}

void InstallationRun::install()
{
    const Installation::Observer observer{
        [this](int package) { emit packageStarted(work.package(package).getName()); },
        [this](int percent) { emit progress(percent); }};
    startPhase([this, observer] { success = work.install(observer); },
               [this] { emit installed(success); });
}

// The rollback reports each package it has put back: 0, then the per-package values.
void InstallationRun::rollBack()
{
    const int n = work.count();
    startPhase(
        [this, n] {
            int step = 0;
            incomplete = work.rollBack([this, n, &step](int) { emit progress(100 * ++step / n); });
        },
        [this] { emit rolledBack(); });
}

void InstallationRun::commit()
{
    startPhase([this] { work.commit(); }, [this] { emit committed(); });
}

// What a phase leaves in the members is read only after its thread has finished.
void InstallationRun::startPhase(const std::function<void()> &phase,
                                 const std::function<void()> &done)
{
    worker = QThread::create(phase);
    connect(worker, &QThread::finished, this, [this, done] {
        worker->deleteLater();
        worker = nullptr;
        done();
    });
    worker->start();
}
