#include "VeskInstallDialog.h"

#include "FormLoader.h"
#include "VeskSummaryDialog.h"

#include "VeskUpdaterEngine.h"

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

    FormLoader::show(window);
    engine->installUpdates();
}

void VeskInstallDialog::finished()
{
    const QEventLoopLocker keepRunning;
    window->close();
    new VeskSummaryDialog(engine);
}
