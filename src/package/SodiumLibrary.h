#pragma once

// libsodium must be initialised before the first of its functions runs; every class that uses it
// asks for that first.
class SodiumLibrary
{
public:
    static void initialise();
};
