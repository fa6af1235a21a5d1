#!/usr/bin/python3
"""A FUSE pass-through of a directory of disk images that logs every write and flush.

    disklog_fuse.py IMAGES MOUNTPOINT LOGDIR

Shows the images that LOGDIR/images names (files of IMAGES) at MOUNTPOINT and passes reads
and writes through to them. A loop device on such a file turns every write and flush of the
file system on it into requests that arrive here, in the order the kernel sends them; they are
appended to one log for all images (LOGDIR/events and LOGDIR/data, read by powerdisk.DiskLog;
an image is numbered by its line in LOGDIR/images), so that the disks can be rebuilt as they
were at any point. Writing a line to MOUNTPOINT/control appends a mark to the same log.
Runs in the foreground until MOUNTPOINT is unmounted.
"""

import ctypes
import errno
import os
import signal
import stat
import sys

import pyfuse3
import trio

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from powerdisk import LogWriter  # noqa: E402

CONTROL = b"control"


class ImagePassThrough(pyfuse3.Operations):
    def __init__(self, images, names, log):
        super().__init__()
        self.log = log
        self.names = [name.encode() for name in names]
        self.paths = {}
        self.inodes = {}
        for number, name in enumerate(self.names):
            inode = pyfuse3.ROOT_INODE + 1 + number
            self.paths[inode] = os.path.join(images, name.decode())
            self.inodes[name] = inode
        self.control = pyfuse3.ROOT_INODE + 1 + len(self.names)
        self.inodes[CONTROL] = self.control
        self.files = {}

    def image_number(self, inode):
        return inode - pyfuse3.ROOT_INODE - 1

    def attributes(self, inode):
        entry = pyfuse3.EntryAttributes()
        if inode == pyfuse3.ROOT_INODE:
            entry.st_mode = stat.S_IFDIR | 0o755
            entry.st_nlink = 2
        elif inode == self.control:
            entry.st_mode = stat.S_IFREG | 0o200
            entry.st_nlink = 1
        elif inode in self.paths:
            real = os.stat(self.paths[inode])
            entry.st_mode = stat.S_IFREG | 0o600
            entry.st_nlink = 1
            entry.st_size = real.st_size
            entry.st_blocks = real.st_blocks
            entry.st_mtime_ns = real.st_mtime_ns
            entry.st_ctime_ns = real.st_ctime_ns
            entry.st_atime_ns = real.st_atime_ns
        else:
            raise pyfuse3.FUSEError(errno.ENOENT)
        entry.st_ino = inode
        entry.st_blksize = 4096
        entry.entry_timeout = 300
        entry.attr_timeout = 300
        return entry

    async def getattr(self, inode, ctx=None):
        return self.attributes(inode)

    async def lookup(self, parent_inode, name, ctx=None):
        if parent_inode != pyfuse3.ROOT_INODE or name not in self.inodes:
            raise pyfuse3.FUSEError(errno.ENOENT)
        return self.attributes(self.inodes[name])

    async def opendir(self, inode, ctx):
        if inode != pyfuse3.ROOT_INODE:
            raise pyfuse3.FUSEError(errno.ENOTDIR)
        return inode

    async def readdir(self, fh, start_id, token):
        entries = self.names + [CONTROL]
        for number in range(start_id, len(entries)):
            name = entries[number]
            if not pyfuse3.readdir_reply(token, name, self.attributes(self.inodes[name]),
                                         number + 1):
                break

    async def releasedir(self, fh):
        pass

    async def setattr(self, inode, attr, fields, fh, ctx):
        if fields.update_size:
            raise pyfuse3.FUSEError(errno.EPERM)  # images keep their size
        return self.attributes(inode)

    async def open(self, inode, flags, ctx):
        if inode == self.control:
            return pyfuse3.FileInfo(fh=inode, direct_io=True)
        if inode not in self.paths:
            raise pyfuse3.FUSEError(errno.ENOENT)
        if inode not in self.files:
            self.files[inode] = [os.open(self.paths[inode], os.O_RDWR), 0]
        self.files[inode][1] += 1
        return pyfuse3.FileInfo(fh=inode)

    async def read(self, fh, off, size):
        if fh == self.control:
            return b""
        return os.pread(self.files[fh][0], size, off)

    async def write(self, fh, off, buf):
        if fh == self.control:
            self.log.mark(bytes(buf).decode(errors="replace").rstrip("\n"))
            return len(buf)
        written = os.pwrite(self.files[fh][0], buf, off)
        self.log.write(self.image_number(fh), off, bytes(buf[:written]))
        return written

    async def fsync(self, fh, datasync):
        # What the kernel flushes here is what a disk would have made durable; the real file
        # needs no sync, since the log, not the file, is what power cuts are rebuilt from.
        if fh != self.control:
            self.log.flush(self.image_number(fh))

    async def flush(self, fh):
        pass

    async def release(self, fh):
        if fh == self.control:
            return
        self.files[fh][1] -= 1
        if self.files[fh][1] == 0:
            os.close(self.files.pop(fh)[0])

    async def statfs(self, ctx):
        result = pyfuse3.StatvfsData()
        result.f_bsize = result.f_frsize = 4096
        result.f_namemax = 255
        return result


def die_with_parent():
    """Serving the disks' flushes ourselves, we must never be the last process of a mount
    namespace that unmounts them: its teardown would wait for us forever."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def main():
    images, mountpoint, logdir = sys.argv[1:4]
    die_with_parent()
    with open(os.path.join(logdir, "images")) as f:
        names = f.read().split()
    log = LogWriter(logdir)
    operations = ImagePassThrough(images, names, log)
    options = set(pyfuse3.default_options)
    options.add("fsname=disklog")
    pyfuse3.init(operations, mountpoint, options)
    try:
        trio.run(pyfuse3.main)
    finally:
        pyfuse3.close(unmount=False)
        log.close()


if __name__ == "__main__":
    main()
