#include "VersionNumber.h"

#include <cstring>

namespace {

template <typename Char> struct Span
{
    const Char *begin = nullptr;
    const Char *end = nullptr;

    bool isEmpty() const { return begin == end; }
};

template <typename Char> bool isDigit(Char c)
{
    return c >= '0' && c <= '9';
}

template <typename Char> bool isAlphanumeric(Char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The end of the dot-separated fields that begin at at, each one or more characters that belong;
// null when a field is empty.
template <typename Char, typename Belongs>
const Char *fieldsEnd(const Char *at, const Char *end, Belongs belongs)
{
    for (;;) {
        const Char *const field = at;
        while (at < end && belongs(*at))
            ++at;
        if (at == field)
            return nullptr;
        if (at == end || *at != '.')
            return at;
        ++at;
    }
}

// The release and the pre-release (empty when there is none) of a version; false when the
// text is not one.
template <typename Char>
bool split(const Char *begin, const Char *end, Span<Char> &release, Span<Char> &preRelease)
{
    const Char *const releaseEnd = fieldsEnd(begin, end, isDigit<Char>);
    if (!releaseEnd)
        return false;
    release = {begin, releaseEnd};
    preRelease = {end, end};
    if (releaseEnd == end)
        return true;
    if (*releaseEnd != '-')
        return false;
    const Char *const preReleaseEnd = fieldsEnd(releaseEnd + 1, end, isAlphanumeric<Char>);
    if (preReleaseEnd != end)
        return false;
    preRelease = {releaseEnd + 1, end};
    return true;
}

int sign(int order)
{
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

// Decimal numbers of any length: without their leading zeros, the longer is the larger, and
// numbers of one length compare as their digits. An empty number is zero.
int compareNumbers(Span<char> a, Span<char> b)
{
    while (a.begin < a.end && *a.begin == '0')
        ++a.begin;
    while (b.begin < b.end && *b.begin == '0')
        ++b.begin;
    const qsizetype length = a.end - a.begin;
    if (length != b.end - b.begin)
        return length < b.end - b.begin ? -1 : 1;
    return sign(std::memcmp(a.begin, b.begin, size_t(length)));
}

// The field of a dotted list that begins at at, or an empty field at the list's end.
Span<char> field(const char *at, const char *end)
{
    const void *const dot = std::memchr(at, '.', size_t(end - at));
    return {at, dot ? static_cast<const char *>(dot) : end};
}

// Past the field and the dot that follows it.
const char *after(Span<char> field, const char *end)
{
    return field.end < end ? field.end + 1 : end;
}

int compareReleases(Span<char> a, Span<char> b)
{
    const char *x = a.begin;
    const char *y = b.begin;
    while (x < a.end || y < b.end) {
        const Span<char> left = field(x, a.end);
        const Span<char> right = field(y, b.end);
        if (const int order = compareNumbers(left, right))
            return order;
        x = after(left, a.end);
        y = after(right, b.end);
    }
    return 0;
}

bool isNumber(Span<char> identifier)
{
    for (const char *at = identifier.begin; at < identifier.end; ++at) {
        if (!isDigit(*at))
            return false;
    }
    return true;
}

int compareIdentifiers(Span<char> a, Span<char> b)
{
    const bool aNumber = isNumber(a);
    const bool bNumber = isNumber(b);
    if (aNumber && bNumber)
        return compareNumbers(a, b);
    if (aNumber != bNumber)
        return aNumber ? -1 : 1;
    const qsizetype aLength = a.end - a.begin;
    const qsizetype bLength = b.end - b.begin;
    if (const int order = std::memcmp(a.begin, b.begin, size_t(qMin(aLength, bLength))))
        return sign(order);
    return aLength == bLength ? 0 : aLength < bLength ? -1 : 1;
}

// A release without a pre-release comes after all of its pre-releases.
int comparePreReleases(Span<char> a, Span<char> b)
{
    if (a.isEmpty() || b.isEmpty())
        return a.isEmpty() == b.isEmpty() ? 0 : a.isEmpty() ? 1 : -1;
    const char *x = a.begin;
    const char *y = b.begin;
    while (x < a.end && y < b.end) {
        const Span<char> left = field(x, a.end);
        const Span<char> right = field(y, b.end);
        if (const int order = compareIdentifiers(left, right))
            return order;
        x = after(left, a.end);
        y = after(right, b.end);
    }
    return x < a.end ? 1 : y < b.end ? -1 : 0;
}

} // namespace

bool VersionNumber::isValid(const QString &version)
{
    Span<ushort> release, preRelease;
    const ushort *const text = version.utf16();
    return split(text, text + version.size(), release, preRelease);
}

bool VersionNumber::isValid(const QByteArray &version)
{
    Span<char> release, preRelease;
    return split(version.constData(), version.constData() + version.size(), release, preRelease);
}

int VersionNumber::compare(const QString &left, const QString &right)
{
    return compare(left.toUtf8(), right.toUtf8());
}

int VersionNumber::compare(const QByteArray &left, const QByteArray &right)
{
    Span<char> leftRelease, leftPreRelease, rightRelease, rightPreRelease;
    const char *const a = left.constData();
    const char *const b = right.constData();
    const bool leftValid = split(a, a + left.size(), leftRelease, leftPreRelease);
    const bool rightValid = split(b, b + right.size(), rightRelease, rightPreRelease);
    if (!leftValid || !rightValid)
        return leftValid != rightValid ? (leftValid ? 1 : -1) : sign(left.compare(right));
    if (const int order = compareReleases(leftRelease, rightRelease))
        return order;
    return comparePreReleases(leftPreRelease, rightPreRelease);
}
