#pragma once

#include <QString>

// A small catalogue of published updates, in the update server's own format, with which the
// server's answers take every branch: an update, "latest" and "noSuchComponent".
class SampleCatalogue
{
public:
    static constexpr int Components = 3;

    static bool write(const QString &directory);
};
