/*
 * Stores the nine texts as given; nothing is checked or trimmed.
 */
#include "query/Component.h"

Component::Component(const QString &project, const QString &name, const QString &type,
                     const QString &version, const QString &description, const QString &copyrights,
                     const QString &author, const QString &webpage, const QString &email)
    : project(project), name(name), type(type), version(version), description(description),
      copyrights(copyrights), author(author), webpage(webpage), email(email)
{
}
