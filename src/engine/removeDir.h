#pragma once

#include <QString>

// Removes a directory tree. Symbolic links are deleted as links, never followed.
// Reports nothing: what cannot be removed stays.
void removeDir(const QString &path);
