/*
 * Exports its temporary directories as TMPDIR and HOME on construction.
 */
#include "Sandbox.h"

#include <QtGlobal>

Sandbox::Sandbox()
{
    qputenv("TMPDIR", tempDir.path().toLocal8Bit());
    qputenv("HOME", homeDir.path().toLocal8Bit());
}
