#include "VersionNumber.h"

namespace {

// The part of a dotted version that starts at from; from moves past the dot that ends it, or
// beyond the end after the last part.
QByteArray nextPart(const QByteArray &version, qsizetype &from)
{
    qsizetype dot = version.indexOf('.', from);
    if (dot < 0)
        dot = version.size();
    const QByteArray part = QByteArray::fromRawData(version.constData() + from, dot - from);
    from = dot + 1;
    return part;
}

// The part's value, when it is a plain decimal number below 2^64.
qulonglong number(const QByteArray &part, bool &ok)
{
    constexpr int MaxDigits = 19;
    ok = !part.isEmpty() && part.size() <= MaxDigits;
    qulonglong value = 0;
    for (qsizetype i = 0; ok && i < part.size(); ++i) {
        ok = part.at(i) >= '0' && part.at(i) <= '9';
        value = value * 10 + qulonglong(part.at(i) - '0');
    }
    return value;
}

} // namespace

int VersionNumber::compare(const QString &left, const QString &right)
{
    return compare(left.toUtf8(), right.toUtf8());
}

int VersionNumber::compare(const QByteArray &left, const QByteArray &right)
{
    static const QByteArray zero = QByteArrayLiteral("0");
    qsizetype x = 0;
    qsizetype y = 0;
    while (x <= left.size() || y <= right.size()) {
        const QByteArray a = x <= left.size() ? nextPart(left, x) : zero;
        const QByteArray b = y <= right.size() ? nextPart(right, y) : zero;
        bool aNumber = false;
        bool bNumber = false;
        const qulonglong aValue = number(a, aNumber);
        const qulonglong bValue = number(b, bNumber);
        if (aNumber && bNumber) {
            if (aValue != bValue)
                return aValue < bValue ? -1 : 1;
        } else if (const int order = a.compare(b); order != 0) {
            return order < 0 ? -1 : 1;
        }
    }
    return 0;
}
