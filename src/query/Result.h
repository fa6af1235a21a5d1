#pragma once

#include "query/Request.h"
#include "query/Update.h"

#include <functional>
#include <vector>

// Pairs a request with the updates that answer it. Owns neither.
class Result
{
public:
    explicit Result(const Request &request);

    const Request &getRequest() const { return request; }
    const std::vector<std::reference_wrapper<const Update>> &getUpdates() const { return updates; }
    void addUpdate(const Update &update);

private:
    const Request &request;
    std::vector<std::reference_wrapper<const Update>> updates;
};
