/*
 * Wraps libsodium's generic hash: BLAKE2b with no key and a 64-byte result. The state lives on the
 * heap behind a unique_ptr, so moves only hand the pointer over, and result() marks the object
 * spent by dropping the state. add() and result() both test for a dropped state.
 */
#include "package/Blake2bHash.h"

#include "package/SodiumLibrary.h"

#include <QFile>

#include <sodium.h>

Blake2bHash::Blake2bHash() : state(std::make_unique<crypto_generichash_state>())
{
    SodiumLibrary::initialise();
    crypto_generichash_init(state.get(), nullptr, 0, Size);
}

Blake2bHash::Blake2bHash(Blake2bHash &&other) noexcept = default;
Blake2bHash &Blake2bHash::operator=(Blake2bHash &&other) noexcept = default;
Blake2bHash::~Blake2bHash() = default;

void Blake2bHash::add(const char *data, qint64 size)
{
    // A zero or negative size adds nothing, so a failed read's count cannot reach the hash.
    if (!state || size <= 0)
        return;
    crypto_generichash_update(state.get(), reinterpret_cast<const unsigned char *>(data),
                              static_cast<unsigned long long>(size));
}

QByteArray Blake2bHash::result()
{
    if (!state)
        return {};
    QByteArray hash(Size, Qt::Uninitialized);
    crypto_generichash_final(state.get(), reinterpret_cast<unsigned char *>(hash.data()), Size);
    // Dropping the state is what makes later add() calls no-ops and later result() calls empty.
    state.reset();
    return hash;
}

QByteArray Blake2bHash::ofFile(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return {};
    }
    Blake2bHash hash;
    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    qint64 count;
    // read returns 0 at the end and -1 on an error; the loop stops on either, and count tells them
    // apart.
    while ((count = file.read(buffer.data(), buffer.size())) > 0)
        hash.add(buffer.constData(), count);
    if (count < 0) {
        if (error)
            *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return {};
    }
    return hash.result();
}
