/*
 * Writes and reads a publisher's key-pair files. generate checks that both paths are free, gets a
 * password, then creates the secret file and then the public one. If the public file cannot be
 * written, it removes the secret file again, so a failed run leaves neither. load reads a secret
 * key and asks for a password only when the file is protected.
 */
#include "SigningKeyFiles.h"

#include "KeyPassword.h"
#include "SecretKey.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Created here and only here, readable by its owner alone; an existing file is never replaced.
bool writeNew(const QString &path, const QByteArray &data, int mode, QString &error)
{
    // O_EXCL makes creation fail if the path exists, even when it appeared after a caller's
    // earlier check. mode applies only to a file created by this call.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        error = QStringLiteral("cannot create %1: %2")
                    .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    const bool written =
        ::write(fd, data.constData(), size_t(data.size())) == data.size() && ::fsync(fd) == 0;
    // errno is saved first because close may overwrite it.
    const int reason = errno;
    ::close(fd);
    if (!written) {
        // A partly written or unsynced file is removed so that no truncated key stays on disk.
        QFile::remove(path);
        error = QStringLiteral("cannot write %1: %2")
                    .arg(path, QString::fromLocal8Bit(std::strerror(reason)));
    }
    return written;
}

} // namespace

bool SigningKeyFiles::generate(const QString &base, QString &error)
{
    const QString secretPath = base + QLatin1String(".key");
    const QString publicPath = base + QLatin1String(".pub");
    for (const QString &path : {secretPath, publicPath}) {
        // This is checked before the password is asked for, so the user is not prompted in vain.
        // writeNew still refuses a file that appears in between.
        if (QFileInfo::exists(path)) {
            error = QStringLiteral("%1 exists already; it is not replaced").arg(path);
            return false;
        }
    }
    QByteArray password;
    if (!KeyPassword::forNewKey(password, error))
        return false;
    const SecretKey key = SecretKey::generate();
    QByteArray secretFile;
    if (!key.toFile(password, secretFile, error) || !writeNew(secretPath, secretFile, 0600, error))
        return false;
    if (!writeNew(publicPath, key.publicKey().toFile(), 0644, error)) {
        QFile::remove(secretPath);
        return false;
    }
    return true;
}

bool SigningKeyFiles::load(const QString &path, SecretKey &key, QString &error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    // A key file is two short lines.
    const QByteArray text = file.read(4096);
    QByteArray password;
    if (SecretKey::needsPassword(text) && !KeyPassword::forExistingKey(password, error))
        return false;
    if (!SecretKey::read(text, password, key, error)) {
        error = QStringLiteral("%1: %2").arg(path, error);
        return false;
    }
    return true;
}
