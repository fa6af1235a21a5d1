#include "TrustedKeys.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The key file's text, when the name leads, through its links, to a regular file: a FIFO or a
// device could block the updater or never end. Opened without waiting, then looked at.
bool readKeyFile(const QString &path, QByteArray &text)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status;
    QFile file;
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                         file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
    if (!regular) {
        ::close(fd);
        return false;
    }
    text = file.read(TrustedKeys::MaxFileSize + 1);
    return true;
}

} // namespace

TrustedKeys TrustedKeys::fromDirectory(const QString &dir)
{
    TrustedKeys trusted;
    const QDir directory(dir);
    const QStringList names =
        directory.entryList({QStringLiteral("*.pub")}, QDir::Files | QDir::System, QDir::Name);
    for (const QString &name : names) {
        const QString path = directory.filePath(name);
        MinisignPublicKey key;
        QByteArray text;
        if (readKeyFile(path, text) && text.size() <= MaxFileSize &&
            MinisignPublicKey::parse(text, key))
            trusted.keys.append(key);
        else
            trusted.skipped.append(path);
    }
    return trusted;
}
QList<MinisignPublicKey> TrustedKeys::withKeyId(const QByteArray &keyId) const
{
    QList<MinisignPublicKey> found;
    for (const MinisignPublicKey &key : keys) {
        if (key.keyId == keyId)
            found.append(key);
    }
    return found;
}
