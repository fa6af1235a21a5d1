#pragma once

#include "engine/RunHost.h"

// The engine's host in the real application: modal message boxes without a parent window, the
// end of the event loop, and a new detached updater process for Retry.
class MessageBoxHost : public RunHost
{
public:
    void showCritical(const QString &title, const QString &text) override;
    void showInformation(const QString &title, const QString &text) override;
    bool askRetry(const QString &title, const QString &text) override;
    void quit() override;
    void restart(const QString &program, const QStringList &arguments) override;
};
