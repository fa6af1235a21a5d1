#include "Util.h"

#include <cstdlib>

QString Util::generateComponentID(const QString &project, const QString &name, const QString &type)
{
    return project + name + type;
}

QString Util::componentKey(const QString &project, const QString &name, const QString &type)
{
    // No text of the protocol holds a NUL, and it sorts before every other character.
    return project + QChar(0) + name + QChar(0) + type;
}

bool Util::stringToUINT(const char *text, uint32_t *out)
{
    if (!text)
        return false;
    char *end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 0);
    if (*end != '\0')
        return false;
    *out = static_cast<uint32_t>(value);
    return true;
}
