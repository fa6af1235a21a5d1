/*
 * Holds one update offered by the update server. The constructor takes the component's descriptive
 * texts and the update's own data, but this class stores only the changelog, the download link,
 * the critical flag and the timestamp. Copying is disabled, so updates are passed around as
 * pointers, as the answer reader's vectors show.
 */
#pragma once

#include "query/Component.h"

#include <QString>
#include <cstdint>

// An available update as the update server describes it; the version is the offered one.
class Update : public Component
{
public:
    Update(const QString &project, const QString &name, const QString &type, const QString &version,
           const QString &description, const QString &copyrights, const QString &author,
           const QString &webpage, const QString &email, const QString &changelog,
           const QString &link, bool critical, uint32_t timestamp);

    Update(const Update &) = delete;
    Update &operator=(const Update &) = delete;

    const QString &getChangelog() const { return changelog; }
    const QString &getLink() const { return link; }
    bool isCritical() const { return critical; }
    uint32_t getTimestamp() const { return timestamp; }

private:
    QString changelog;
    QString link;
    bool critical;
    uint32_t timestamp;
};
