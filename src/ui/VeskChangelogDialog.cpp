#include "ui/VeskChangelogDialog.h"

#include "ui/FormLoader.h"
#include "ui/VeskDownloadDialog.h"

#include "engine/VeskUpdaterEngine.h"
#include "query/Translation.h"
#include "query/Update.h"

#include <QCoreApplication>
#include <QEventLoopLocker>
#include <QPlainTextEdit>
#include <QPushButton>

VeskChangelogDialog::VeskChangelogDialog(VeskUpdaterEngine *engine, RunHost &host)
    : QObject(nullptr), engine(engine), host(host)
{
    window = FormLoader::load(QStringLiteral(":/res/Changelog.ui"), this);
    toggleButton = FormLoader::child<QPushButton>(window, "Updater_Changelog_ViewChangelog");
    connect(toggleButton, &QPushButton::clicked, this, &VeskChangelogDialog::toggleChangelog);
    connect(FormLoader::child<QPushButton>(window, "Updater_Changelog_DownloadNow"),
            &QPushButton::clicked, this, &VeskChangelogDialog::downloadNow);
    connect(FormLoader::child<QPushButton>(window, "Updater_Changelog_DownloadLater"),
            &QPushButton::clicked, window, &QWidget::close);
    details = FormLoader::child<QPlainTextEdit>(window, "Updater_Changelog_Details");
    details->setPlainText(changelogText());
    details->hide();
    window->adjustSize();
    FormLoader::show(window);
}

QString VeskChangelogDialog::changelogText() const
{
    QString text;
    const QVector<Update *> updates = engine->getUpdates();
    for (const Update *update : updates) {
        if (!text.isEmpty())
            text += QLatin1String("\n\n");
        text += update->getDescription() + QLatin1Char('\n');
        text += QLatin1String("Zmiany w wersji ") + update->getVersion() + QLatin1Char('\n');
        text += update->getChangelog();
    }
    return text;
}

void VeskChangelogDialog::toggleChangelog()
{
    const bool show = !details->isVisible();
    details->setVisible(show);
    toggleButton->setText(
        Translation::of(show ? QT_TRANSLATE_NOOP("translation", "Hide changelog")
                             : QT_TRANSLATE_NOOP("translation", "Show changelog")));
    // The layouts learn of the hidden or shown box through posted events; until they have, the
    // window's minimum height still holds the box and adjustSize() could not shrink it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    window->adjustSize();
}

void VeskChangelogDialog::downloadNow()
{
    // Between closing this window and showing the next no window is open; that must not
    // count as the end of the run.
    const QEventLoopLocker keepRunning;
    window->close();
    new VeskDownloadDialog(engine, host);
}
