#pragma once

#include <QTranslator>

// The updater's Polish catalogue and Qt's own Polish texts (standard buttons, network errors),
// both embedded, installed for as long as the object lives.
class Translators
{
public:
    Translators();
    ~Translators();
    Translators(const Translators &) = delete;
    Translators &operator=(const Translators &) = delete;

    bool isInstalled() const { return updaterInstalled; }

private:
    QTranslator updater;
    QTranslator qt;
    bool updaterInstalled = false;
    bool qtInstalled = false;
};
