#include "package/SodiumLibrary.h"

#include <QtGlobal>

#include <sodium.h>

void SodiumLibrary::initialise()
{
    // sodium_init may be called from several threads and more than once; the static keeps the
    // check to the first call.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        qFatal("libsodium cannot be initialised");
}
