#include "app/Translators.h"

#include <QCoreApplication>

namespace {

bool install(QTranslator &translator, const QString &file)
{
    return translator.load(file) && QCoreApplication::installTranslator(&translator);
}

} // namespace

Translators::Translators()
{
    // Qt's texts go first, so that the updater's own translations are looked up before them.
    qtInstalled = install(qt, QStringLiteral(":/languages/qtbase_pl.qm"));
    updaterInstalled = install(updater, QStringLiteral(":/languages/vesk_pl_PL.qm"));
}

Translators::~Translators()
{
    if (updaterInstalled)
        QCoreApplication::removeTranslator(&updater);
    if (qtInstalled)
        QCoreApplication::removeTranslator(&qt);
}
