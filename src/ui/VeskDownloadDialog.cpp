/*
 * Drives the download step. The constructor loads the Download form, adds a status label under the
 * progress text and wires the engine's progress, file, error and finished signals to the window.
 * It then starts the download on the next pass of the event loop. The engine's DownloadMeter feeds
 * showMeasure, which uses describe to turn the figures into a line formatted for the locale. An
 * error closes the window and shows a critical box through the host, while a finished download
 * closes it and hands over to a new install dialog.
 */
#include "ui/VeskDownloadDialog.h"

#include "ui/FormLoader.h"
#include "ui/VeskInstallDialog.h"

#include "engine/RunHost.h"
#include "engine/VeskUpdaterEngine.h"
#include "query/Translation.h"

#include <QBoxLayout>
#include <QCoreApplication>
#include <QEventLoopLocker>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

VeskDownloadDialog::VeskDownloadDialog(VeskUpdaterEngine *engine, RunHost &host)
    : QObject(nullptr), engine(engine), host(host)
{
    window = FormLoader::load(QStringLiteral(":/res/Download.ui"), this);
    progress = FormLoader::child<QProgressBar>(window, "Updater_Download_Progress");
    QLabel *text = FormLoader::child<QLabel>(window, "Updater_Download_ProgressText");
    QPushButton *cancel = FormLoader::child<QPushButton>(window, "Updater_Download_Cancel");
    // This must follow the form load: the status label is parented to window and placed in the
    // layout of the text label.
    addStatusBelow(text);

    connect(engine, &VeskUpdaterEngine::downloadProgress, progress, &QProgressBar::setValue);
    connect(engine, &VeskUpdaterEngine::error, this, &VeskDownloadDialog::error);
    connect(engine, &VeskUpdaterEngine::downloadFile, text, &QLabel::setText);
    connect(engine, &VeskUpdaterEngine::downloadFinished, this, &VeskDownloadDialog::finished);
    // Both slots hang on Cancel; abortDownload was connected first, so Qt runs it before the
    // window closes.
    connect(cancel, &QPushButton::clicked, engine, &VeskUpdaterEngine::abortDownload);
    connect(cancel, &QPushButton::clicked, window, &QWidget::close);

    FormLoader::show(window);
    // A zero timer delays the start until the constructor has returned and the window is shown, so
    // the early signals reach a visible window.
    QTimer::singleShot(0, engine, &VeskUpdaterEngine::beginDownload);
}

// Under the component's name: how much has arrived, how fast, and how long the rest will take.
void VeskDownloadDialog::addStatusBelow(QLabel *text)
{
    status = new QLabel(window);
    status->setObjectName(QStringLiteral("Updater_Download_Status"));
    // The text label's parent must have a box layout; the status label is inserted right after the
    // label in that layout.
    auto *layout = qobject_cast<QBoxLayout *>(text->parentWidget()->layout());
    layout->insertWidget(layout->indexOf(text) + 1, status);
    connect(&engine->getDownloadMeter(), &DownloadMeter::measured, this,
            &VeskDownloadDialog::showMeasure);
}

void VeskDownloadDialog::showMeasure(qint64 done, qint64 total, qint64 bytesPerSecond,
                                     qint64 secondsLeft)
{
    // The system locale is used here, while describe takes the locale as a parameter, so any
    // locale can be passed to it.
    status->setText(describe(QLocale::system(), done, total, bytesPerSecond, secondsLeft));
}

QString VeskDownloadDialog::describe(const QLocale &locale, qint64 done, qint64 total,
                                     qint64 bytesPerSecond, qint64 secondsLeft)
{
    // The sizes use SI units with one decimal; 1234567 bytes reads as "1.2 MB" in an English
    // locale.
    const auto size = [&locale](qint64 bytes) {
        return locale.formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
    };
    // A total of zero or less means the size is unknown, so only the amount received is shown.
    QString text = total > 0 ? Translation::of(QT_TRANSLATE_NOOP("translation", "%1 of %2"))
                                   .arg(size(done), size(total))
                             : size(done);
    if (bytesPerSecond > 0)
        text += QStringLiteral(" \u2014 ") + size(bytesPerSecond) + QLatin1String("/s");
    // The time left is shown only alongside a measured speed, and never when it is negative.
    if (secondsLeft >= 0 && bytesPerSecond > 0)
        text += Translation::of(QT_TRANSLATE_NOOP("translation", ", %1 left"))
                    .arg(duration(secondsLeft));
    return text;
}

// 45 gives "45 s", 125 gives "2 min 5 s" and 3725 gives "1 h 2 min", since the seconds are dropped
// once there are hours.
QString VeskDownloadDialog::duration(qint64 seconds)
{
    if (seconds < 60)
        return QStringLiteral("%1 s").arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
    return QStringLiteral("%1 h %2 min").arg(seconds / 3600).arg(seconds % 3600 / 60);
}

void VeskDownloadDialog::error(const QString &str)
{
    // The run ends when the box is dismissed, not when this window closes beneath it.
    const QEventLoopLocker keepRunning;
    window->close();
    host.showCritical(tr("Update"), str);
}

void VeskDownloadDialog::finished()
{
    // As in error, the locker keeps the application alive during the gap between this window
    // closing and the install window appearing.
    const QEventLoopLocker keepRunning;
    window->close();
    // The install dialog is not stored anywhere; FormLoader deletes it when its window is
    // destroyed.
    new VeskInstallDialog(engine);
}
