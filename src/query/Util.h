#pragma once

#include <QString>

#include <cstdint>

class Util
{
public:
    // The key of every map in the query model: the three texts joined without a separator,
    // so "ab"+"c" and "a"+"bc" collide on purpose of the format.
    static QString generateComponentID(const QString &project, const QString &name,
                                       const QString &type);

    // strtoul with base 0; false on a null text or on characters left after the number.
    static bool stringToUINT(const char *text, uint32_t *out);
};
