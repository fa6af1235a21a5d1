#include "Util.h"

#include <cstdlib>

std::string Util::generateComponentID(const std::string &project, const std::string &name,
                                      const std::string &type)
{
    return project + name + type;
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
