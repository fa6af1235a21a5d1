/*
 * Supplies the shared table of version pairs with their expected order, and two lists of texts,
 * one inside the version grammar and one outside it. valid() is built from pairs() plus a few
 * extra texts, so every version in the order table is also tested as accepted. rowName() turns any
 * of these texts into a printable test row name.
 */
#include "VersionCases.h"

namespace {

// 2^64, one past 18446744073709551615, the largest 64-bit unsigned value; together they are rows
// whose parts do not fit an unsigned 64-bit integer.
const char TwoToThe64[] = "18446744073709551616";

} // namespace

QList<VersionCases::Pair> VersionCases::pairs()
{
    // Pair holds QString, so each literal is read as Latin-1; every literal here is ASCII.
    const auto v = [](const char *text) { return QString::fromLatin1(text); };
    // The rows expect these rules: numeric parts compare as numbers, missing parts count as zero
    // and leading zeros are ignored. After a hyphen, a pre-release sorts before its release. Its
    // dot-separated identifiers compare as numbers when they are all digits and in ASCII order
    // otherwise, a number sorts before text, and a shorter list sorts first.
    return {
        {"equal", v("1.2"), v("1.2"), 0},
        {"ten after nine", v("1.9"), v("1.10"), -1},
        {"longer is newer", v("1.0"), v("1.0.1"), -1},
        {"older major", v("0.9.9"), v("1.0"), -1},
        {"missing part is zero", v("2"), v("2.0"), 0},
        {"missing parts are zero", v("2.0.0"), v("2"), 0},
        {"leading zero", v("1.01"), v("1.1"), 0},
        {"leading zeros add no digit", v("1.9"), v("1.010"), -1},
        {"twenty digits", v("18446744073709551615"), v(TwoToThe64), -1},
        {"twenty digits after nineteen", v("9999999999999999999"), v("10000000000000000000"), -1},
        {"twenty-digit second part", v("1.99999999999999999999"), v("1.99999999999999999998"), 1},
        {"hotfix suffix before the next minor", v("1.9-hotfix"), v("1.10"), -1},
        {"suffix is a pre-release of its release", v("1.9-hotfix"), v("1.9"), -1},
        {"release candidate before its release", v("1.1-rc1"), v("1.1"), -1},
        {"pre-release zero before its release", v("1.0-0"), v("1.0"), -1},
        {"pre-release after the release before", v("1.9"), v("2.0-alpha"), -1},
        {"missing part of a pre-release's release", v("1-rc1"), v("1.0.0-rc1"), 0},
        {"numeric identifiers as numbers", v("1.0-rc.2"), v("1.0-rc.11"), -1},
        {"numeric identifier with a leading zero", v("1.0-rc.01"), v("1.0-rc.1"), 0},
        {"text identifiers as ASCII", v("1.0-rc10"), v("1.0-rc2"), -1},
        {"capitals before small letters", v("1.0-RC1"), v("1.0-rc1"), -1},
        {"number before text", v("1.0-1"), v("1.0-a"), -1},
        {"shorter list first", v("1.0-alpha"), v("1.0-alpha.1"), -1},
        {"number before text, later", v("1.0-alpha.1"), v("1.0-alpha.beta"), -1},
        {"alpha before beta", v("1.0-alpha.beta"), v("1.0-beta"), -1},
        {"beta 2 before beta 11", v("1.0-beta.2"), v("1.0-beta.11"), -1},
        {"beta before release candidate", v("1.0-beta.11"), v("1.0-rc.1"), -1},
        {"twenty-digit identifier", v("1.0-99999999999999999999"), v("1.0-100000000000000000000"),
         -1},
    };
}

QStringList VersionCases::valid()
{
    // Extras that no pair uses: a single part, leading zeros, a mixed pre-release list and five
    // parts.
    QStringList versions = {QStringLiteral("0"), QStringLiteral("007"),
                            QStringLiteral("1.0-alpha.beta.1"), QStringLiteral("2.0.0.0.1")};
    for (const Pair &pair : pairs())
        versions << pair.left << pair.right;
    // Texts used in several pairs, such as "1.9", are kept once in first-seen order, so no two
    // data rows share a name.
    versions.removeDuplicates();
    return versions;
}

QStringList VersionCases::invalid()
{
    // The empty text first, then letters joined to a number, empty or dangling parts, a leading,
    // doubled or trailing hyphen, build metadata, whitespace, other separators and non-ASCII
    // characters.
    return {
        QString(),
        QStringLiteral("2.0beta"),
        QStringLiteral("v1.0"),
        QStringLiteral("1..0"),
        QStringLiteral(".1"),
        QStringLiteral("1."),
        QStringLiteral("-1"),
        QStringLiteral("1.0-"),
        QStringLiteral("1.0--rc"),
        QStringLiteral("1.0-rc..1"),
        QStringLiteral("1.0-rc."),
        QStringLiteral("1.0-rc_1"),
        QStringLiteral("1.0-rc-1"),
        QStringLiteral("1.0+build.5"),
        QStringLiteral(" 1.0"),
        QStringLiteral("1.0 "),
        QStringLiteral("1.0-rc 1"),
        QStringLiteral("1,0"),
        QStringLiteral("1.0\n"),
        QStringLiteral("1.0\t"),
        QStringLiteral("1/0"),
        QStringLiteral("../1"),
        QString::fromUtf8("1.0-\xc3\xbc"),              // "ü"
        QString::fromUtf8("\xd9\xa1.\xd9\xa0"),         // Arabic-Indic digits
        QString::fromUtf8("\xef\xbc\x91.\xef\xbc\x90"), // full-width digits
    };
}

QByteArray VersionCases::rowName(const QString &text)
{
    QByteArray name = "\"";
    // Where char is signed, bytes from 0x80 up are negative and fail the first test, and uchar(c)
    // then prints them as two hex digits; so "1.0-ü" becomes "1.0-\xc3\xbc" inside quotes.
    for (const char c : text.toUtf8())
        name += c >= 0x20 && c < 0x7f ? QByteArray(1, c) : "\\x" + QByteArray::number(uchar(c), 16);
    return name + '"';
}
