/*
 * Shows the install step and starts the installation from the constructor. While running is true,
 * an event filter refuses every close of the window. installFinished clears the flag, closes the
 * window and opens the summary.
 */
#include "VeskInstallDialog.h"

#include "FormLoader.h"
#include "VeskSummaryDialog.h"

#include "VeskUpdaterEngine.h"

#include <QEvent>
#include <QEventLoopLocker>
#include <QLabel>
#include <QProgressBar>

VeskInstallDialog::VeskInstallDialog(VeskUpdaterEngine *engine) : QObject(nullptr), engine(engine)
{
    window = FormLoader::load(QStringLiteral(":/res/Install.ui"), this);
    progress = FormLoader::child<QProgressBar>(window, "Updater_Install_Progress");
    QLabel *text = FormLoader::child<QLabel>(window, "Updater_Install_ProgressText");

    connect(engine, &VeskUpdaterEngine::installProgress, progress, &QProgressBar::setValue);
    connect(engine, &VeskUpdaterEngine::installFile, text, &QLabel::setText);
    connect(engine, &VeskUpdaterEngine::installFinished, this, &VeskInstallDialog::finished);
    window->installEventFilter(this);

    FormLoader::show(window);
    // This is called after the signals are connected, so progress emitted during the call still
    // reaches the window.
    engine->installUpdates();
}

bool VeskInstallDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == window && event->type() == QEvent::Close && running) {
        // Ignoring and consuming the close event keeps the window open, whether the close came
        // from the title bar or from code.
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void VeskInstallDialog::finished()
{
    const QEventLoopLocker keepRunning;
    // The flag is cleared before close(), because the filter would otherwise block this close too.
    running = false;
    window->close();
    new VeskSummaryDialog(engine);
}
