#pragma once

#include <QByteArray>
#include <QString>

// The password of a secret key: the environment variable VESK_KEY_PASSWORD when it is set (set
// and empty: no password, the key is not protected), otherwise typed on the terminal, unseen.
class KeyPassword
{
public:
    static constexpr char Variable[] = "VESK_KEY_PASSWORD";

    // For a new key, typed twice on the terminal.
    static bool forNewKey(QByteArray &password, QString &error);
    static bool forExistingKey(QByteArray &password, QString &error);

private:
    static bool obtain(int times, QByteArray &password, QString &error);
    static bool fromTerminal(int times, QByteArray &password, QString &error);
};
