#include "VeskDownloadDialog.h"

#include "FormLoader.h"
#include "VeskInstallDialog.h"

#include "VeskUpdaterEngine.h"

#include <QEventLoopLocker>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

VeskDownloadDialog::VeskDownloadDialog(VeskUpdaterEngine *engine) : QObject(nullptr), engine(engine)
{
    window = FormLoader::load(QStringLiteral(":/res/Download.ui"), this);
    progress = FormLoader::child<QProgressBar>(window, "Updater_Download_Progress");
    QLabel *text = FormLoader::child<QLabel>(window, "Updater_Download_ProgressText");
    QPushButton *cancel = FormLoader::child<QPushButton>(window, "Updater_Download_Cancel");

    connect(engine, &VeskUpdaterEngine::downloadProgress, progress, &QProgressBar::setValue);
    connect(engine, &VeskUpdaterEngine::error, this, &VeskDownloadDialog::error);
    connect(engine, &VeskUpdaterEngine::downloadFile, text, &QLabel::setText);
    connect(engine, &VeskUpdaterEngine::downloadFinished, this, &VeskDownloadDialog::finished);
    connect(cancel, &QPushButton::clicked, engine, &VeskUpdaterEngine::abortDownload);
    connect(cancel, &QPushButton::clicked, window, &QWidget::close);

    FormLoader::show(window);
    QTimer::singleShot(0, engine, &VeskUpdaterEngine::beginDownload);
}

void VeskDownloadDialog::error(const QString &str)
{
    // The run ends when the box is dismissed, not when this window closes beneath it.
    const QEventLoopLocker keepRunning;
    window->close();
    QMessageBox::critical(nullptr, tr("Update"), str, QMessageBox::Ok, QMessageBox::NoButton);
}

void VeskDownloadDialog::finished()
{
    const QEventLoopLocker keepRunning;
    window->close();
    new VeskInstallDialog(engine);
}
