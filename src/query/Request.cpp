/*
 * Stores the four texts as given.
 */
#include "query/Request.h"

Request::Request(const QString &project, const QString &name, const QString &type,
                 const QString &version)
    : project(project), name(name), type(type), version(version)
{
}
