#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

struct crypto_generichash_blake2b_state;

// BLAKE2b-512 of a stream of bytes (no key), the hash that minisign signs in place of a file.
class Blake2bHash
{
public:
    static constexpr int Size = 64;

    Blake2bHash();
    Blake2bHash(Blake2bHash &&other) noexcept;
    Blake2bHash &operator=(Blake2bHash &&other) noexcept;
    ~Blake2bHash();

    void add(const char *data, qint64 size);
    void add(const QByteArray &data) { add(data.constData(), data.size()); }
    // The 64-byte hash of everything added. The object is spent afterwards: add() does nothing
    // and result() returns an empty array.
    QByteArray result();

    // The hash of a file, read in pieces so that memory stays flat whatever its size; an empty
    // array, with the reason in error, when the file cannot be read.
    static QByteArray ofFile(const QString &path, QString *error = nullptr);

private:
    std::unique_ptr<crypto_generichash_blake2b_state> state;
};
