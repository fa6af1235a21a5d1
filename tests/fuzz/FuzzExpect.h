#pragma once

#include <cstdio>
#include <cstdlib>

// An oracle of a fuzz target. A broken expectation ends the process like a crash, so that
// libFuzzer keeps the input and a replay of it fails.
inline void fuzzExpect(bool holds, const char *expectation)
{
    if (holds)
        return;
    std::fprintf(stderr, "fuzz expectation broken: %s\n", expectation);
    std::abort();
}
