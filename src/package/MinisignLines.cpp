#include "package/MinisignLines.h"

#include "package/SodiumLibrary.h"

#include <sodium.h>

namespace {

bool isBase64Character(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

} // namespace

bool MinisignLines::split(const QByteArray &file, int count, QList<QByteArray> &lines)
{
    if (file.contains('\0'))
        return false;
    QList<QByteArray> found = file.split('\n');
    if (file.endsWith('\n'))
        found.removeLast();
    if (found.size() != count)
        return false;
    for (QByteArray &line : found) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.contains('\r'))
            return false;
    }
    lines = found;
    return true;
}

bool MinisignLines::stripPrefix(const QByteArray &line, const char *prefix, QByteArray &rest)
{
    if (!line.startsWith(prefix))
        return false;
    rest = line.mid(qsizetype(qstrlen(prefix)));
    return true;
}

bool MinisignLines::decode(const QByteArray &line, int size, QByteArray &bytes)
{
    SodiumLibrary::initialise();
    // libsodium 1.0.18 takes bytes above 0x7f for base64 digits; only the alphabet may pass.
    for (const char c : line) {
        if (!isBase64Character(c))
            return false;
    }
    QByteArray decoded(size, Qt::Uninitialized);
    size_t length = 0;
    // Without an end pointer, libsodium refuses input that it cannot decode to its very end;
    // with room for size bytes only, it refuses longer structures too.
    if (sodium_base642bin(reinterpret_cast<unsigned char *>(decoded.data()), size_t(size),
                          line.constData(), size_t(line.size()), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != size_t(size))
        return false;
    bytes = decoded;
    return true;
}

QByteArray MinisignLines::encode(const QByteArray &bytes)
{
    return bytes.toBase64();
}
