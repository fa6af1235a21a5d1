#pragma once

#include "Installation.h"

#include <QObject>

#include <functional>

class QThread;

// Runs the installation of one run off the GUI thread, so that the windows stay alive, and
// reports through signals that arrive in the thread that made it.
class InstallationRun : public QObject
{
    Q_OBJECT

public:
    InstallationRun(const QList<Installation::Package> &packages, const QString &home);
    ~InstallationRun() override;

    Installation &installation() { return work; }
    const Installation &installation() const { return work; }

    // Starts the installation; installed() follows.
    void install();
    // Starts the rollback of everything the run changed; rolledBack() follows.
    void rollBack();
    // Starts making the installed run final; committed() follows.
    void commit();


    // After rolledBack(): the packages not put back completely.
    const QList<int> &incompletePackages() const { return incomplete; }

signals:
    void packageStarted(const QString &name);
    void progress(int percent);
    void installed(bool success);
    void rolledBack();
    void committed();

private:
    void startPhase(const std::function<void()> &phase, const std::function<void()> &done);

    Installation work;
    bool success = false;
    QList<int> incomplete;
    QThread *worker = nullptr;
};
