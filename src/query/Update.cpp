/*
 * Builds an update from a component's nine texts, passed to Component unchanged, plus changelog,
 * link, the critical flag and the timestamp.
 */
#include "query/Update.h"

Update::Update(const QString &project, const QString &name, const QString &type,
               const QString &version, const QString &description, const QString &copyrights,
               const QString &author, const QString &webpage, const QString &email,
               const QString &changelog, const QString &link, bool critical, uint32_t timestamp)
    : Component(project, name, type, version, description, copyrights, author, webpage, email),
      changelog(changelog), link(link), critical(critical), timestamp(timestamp)
{
}
