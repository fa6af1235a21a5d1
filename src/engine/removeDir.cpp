#include "removeDir.h"

#include "PackageFiles.h"

// Nothing below path is reached through a symbolic link: a link is removed as the link it is.
void removeDir(const QString &path)
{
    PackageFiles::removeTree(path);
}
