/*
 * Implements RunHost on real Qt widgets. Each box is a static QMessageBox call with no parent, and
 * it blocks until the user answers.
 */
#include "ui/MessageBoxHost.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QProcess>

void MessageBoxHost::showCritical(const QString &title, const QString &text)
{
    QMessageBox::critical(nullptr, title, text, QMessageBox::Ok);
}

void MessageBoxHost::showInformation(const QString &title, const QString &text)
{
    QMessageBox::information(nullptr, title, text, QMessageBox::Ok);
}

bool MessageBoxHost::askRetry(const QString &title, const QString &text)
{
    // Retry is the default button, so Enter retries; Abort, or closing the box, makes the result
    // false.
    return QMessageBox::warning(nullptr, title, text, QMessageBox::Abort | QMessageBox::Retry,
                                QMessageBox::Retry) == QMessageBox::Retry;
}

void MessageBoxHost::quit()
{
    QCoreApplication::quit();
}

void MessageBoxHost::restart(const QString &program, const QStringList &arguments)
{
    // The new process is detached, so it keeps running after this one quits.
    QProcess::startDetached(program, arguments);
}
