#include "VersionNumber.h"

#include <QStringList>

namespace {

// The part's value, when it is a plain decimal number below 2^64.
bool number(const QString &part, qulonglong &value)
{
    constexpr int MaxDigits = 19;
    if (part.isEmpty() || part.size() > MaxDigits)
        return false;
    value = 0;
    for (const QChar c : part) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        value = value * 10 + qulonglong(c.unicode() - '0');
    }
    return true;
}

} // namespace

int VersionNumber::compare(const QString &left, const QString &right)
{
    const QStringList a = left.split(QLatin1Char('.'));
    const QStringList b = right.split(QLatin1Char('.'));
    for (qsizetype i = 0; i < qMax(a.size(), b.size()); ++i) {
        const QString x = a.value(i, QStringLiteral("0"));
        const QString y = b.value(i, QStringLiteral("0"));
        qulonglong xValue = 0;
        qulonglong yValue = 0;
        if (number(x, xValue) && number(y, yValue)) {
            if (xValue != yValue)
                return xValue < yValue ? -1 : 1;
        } else if (const int order = x.toUtf8().compare(y.toUtf8()); order != 0) {
            return order < 0 ? -1 : 1;
        }
    }
    return 0;
}
