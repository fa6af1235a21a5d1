#pragma once

#include <QString>

#include <cstdint>

class Util
{
public:
    // The component id as the protocol's callers know it: the three texts joined without a
    // separator, so "ab"+"c" and "a"+"bc" give the same text.
    static QString generateComponentID(const QString &project, const QString &name,
                                       const QString &type);
    // The key of every map in the query model: the three texts kept apart, so that two
    // components whose texts only split differently never stand for each other. Keys order by
    // project, then name, then type.
    static QString componentKey(const QString &project, const QString &name, const QString &type);

    // strtoul with base 0; false on a null text or on characters left after the number.
    static bool stringToUINT(const char *text, uint32_t *out);
};
