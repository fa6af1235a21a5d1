/*
 * Shows the outcome of the installation. The engine's log fills the details box. When
 * installSuccess is false, the status and instruction labels get the translated failure texts;
 * otherwise the form's own texts stay.
 */
#include "ui/VeskSummaryDialog.h"

#include "ui/FormLoader.h"

#include "engine/VeskUpdaterEngine.h"
#include "query/Translation.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QPlainTextEdit>

VeskSummaryDialog::VeskSummaryDialog(VeskUpdaterEngine *engine) : QObject(nullptr), engine(engine)
{
    // The window is kept as a local only; FormLoader ties this controller to it, and nothing later
    // needs it.
    QWidget *window = FormLoader::load(QStringLiteral(":/res/Summary.ui"), this);
    FormLoader::child<QPlainTextEdit>(window, "Updater_Summary_Details")
        ->setPlainText(engine->getLog());
    if (!engine->installSuccess) {
        FormLoader::child<QLabel>(window, "Updater_Summary_Status")
            ->setText(Translation::of(QT_TRANSLATE_NOOP("translation", "Installation failed")));
        FormLoader::child<QLabel>(window, "Updater_Summary_Instruction")
            ->setText(Translation::of(QT_TRANSLATE_NOOP(
                "translation",
                "Please reinstall application with package from official web page")));
    }
    // The slot only quits the application's event loop, which ends the run.
    connect(FormLoader::child<QAbstractButton>(window, "Updater_Summary_Restart"),
            &QAbstractButton::clicked, this, &VeskSummaryDialog::restartVesk);
    FormLoader::show(window);
}

void VeskSummaryDialog::restartVesk()
{
    QCoreApplication::quit();
}
