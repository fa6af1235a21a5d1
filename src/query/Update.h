#pragma once

#include "Component.h"

#include <cstdint>
#include <string>

// An available update as the update server describes it; the version is the offered one.
class Update : public Component
{
public:
    Update(const std::string &project, const std::string &name, const std::string &type,
           const std::string &version, const std::string &description,
           const std::string &copyrights, const std::string &author, const std::string &webpage,
           const std::string &email, const std::string &changelog, const std::string &link,
           bool critical, uint32_t timestamp);

    Update(const Update &) = delete;
    Update &operator=(const Update &) = delete;

    const std::string &getChangelog() const { return changelog; }
    const std::string &getLink() const { return link; }
    bool isCritical() const { return critical; }
    uint32_t getTimestamp() const { return timestamp; }

private:
    std::string changelog;
    std::string link;
    bool critical;
    uint32_t timestamp;
};
