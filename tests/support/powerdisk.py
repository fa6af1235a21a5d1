#!/usr/bin/python3
"""Disks that can lose power, for tests of what a program leaves behind after a power cut.

Each file system under test is an ext4 image on a loop device whose backing file lies on a
logging FUSE pass-through (disklog_fuse.py), so every write and flush that ext4 sends to any
of the images is appended, in the order the kernel sends them, to one log for all of them. A
point of the log cuts every disk at once. The images are rebuilt as a power cut at that point
leaves them: all that an image wrote before its last flush, and of the writes after that flush
those the cut keeps; a cut at a point keeps them all, a reordered cut loses some 4 KiB pieces
of them, as a disk whose cache writes in an order of its own may.

    powerdisk.py points RECORDING [--writes]
        the log's flush points and marks (and writes, numbered as --lose takes them)
    powerdisk.py rebuild RECORDING POINT OUTDIR [--lose EVENT[:PIECE]]...
        the images as a cut at POINT leaves them (losing the named 4 KiB pieces of writes
        not yet flushed), written to OUTDIR/<name>.img; mounting one replays its journal

Must run as root (loop devices, ext4, FUSE).
"""

import argparse
import collections
import mmap
import os
import shutil
import signal
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PIECE = 4096
WRITE, FLUSH, MARK = b"W", b"F", b"M"
RECORD = struct.Struct("<cBQQI")  # kind, image, offset, position in data, length

Event = collections.namedtuple("Event", "kind image offset position length")


class LogWriter:
    """Appends writes, flushes and marks to a recording's log (used by disklog_fuse.py)."""

    def __init__(self, recording):
        self.events = open(os.path.join(recording, "events"), "ab")
        self.data = open(os.path.join(recording, "data"), "ab")
        self.position = self.data.tell()

    def write(self, image, offset, data):
        self._append(WRITE, image, offset, data)

    def flush(self, image):
        self._append(FLUSH, image, 0, b"")

    def mark(self, text):
        self._append(MARK, 255, 0, text.encode())

    def _append(self, kind, image, offset, data):
        self.events.write(RECORD.pack(kind, image, offset, self.position, len(data)))
        self.data.write(data)
        self.position += len(data)

    def close(self):
        self.events.close()
        self.data.close()


class DiskLog:
    """A recording: the images as they were when it began (base/<name>.img) and the log of
    everything written to them since."""

    def __init__(self, recording):
        self.recording = recording
        with open(os.path.join(recording, "images")) as f:
            self.images = f.read().split()
        with open(os.path.join(recording, "events"), "rb") as f:
            raw = f.read()
        self.events = [Event(*RECORD.unpack_from(raw, i)) for i in range(0, len(raw), RECORD.size)]
        data = open(os.path.join(recording, "data"), "rb")
        self.data = mmap.mmap(data.fileno(), 0, prot=mmap.PROT_READ) if os.fstat(
            data.fileno()).st_size else b""
        data.close()
        self._marks = None
        # last_flush[i][p]: the index of image i's last flush before point p, or -1.
        self.last_flush = [[-1] * (len(self.events) + 1) for _ in self.images]
        for image in range(len(self.images)):
            last = -1
            for index, event in enumerate(self.events):
                self.last_flush[image][index] = last
                if event.kind == FLUSH and event.image == image:
                    last = index
            self.last_flush[image][len(self.events)] = last

    @staticmethod
    def begin(recording, images):
        """Starts an empty log for the named images (their base copies are the caller's)."""
        os.makedirs(recording, exist_ok=True)
        with open(os.path.join(recording, "images"), "w") as f:
            f.write("\n".join(images) + "\n")
        for name in ("events", "data"):
            open(os.path.join(recording, name), "wb").close()

    def base(self, image):
        return os.path.join(self.recording, "base", self.images[image])

    def payload(self, event):
        return self.data[event.position:event.position + event.length]

    def text(self, index):
        return bytes(self.payload(self.events[index])).decode(errors="replace")

    def flush_points(self):
        """After each flush: the points at which a power cut loses nothing that was flushed."""
        return [index + 1 for index, event in enumerate(self.events) if event.kind == FLUSH]

    def intervals(self):
        """(start, end) of the stretches of writes between two flushes of any image: the points
        strictly inside one cut the writes since the last flush short."""
        result = []
        start = 0
        for index, event in enumerate(self.events + [Event(FLUSH, 255, 0, 0, 0)]):
            if event.kind == FLUSH:
                if any(self.events[i].kind == WRITE for i in range(start, index)):
                    result.append((start, index))
                start = index + 1
        return result

    def marks(self):
        """(index, text) of every mark, in order."""
        if self._marks is None:
            self._marks = [(index, self.text(index)) for index, event in enumerate(self.events)
                           if event.kind == MARK]
        return self._marks

    def mark_before(self, point):
        before = [text for index, text in self.marks() if index < point]
        return before[-1] if before else ""

    def pending(self, point):
        """The writes before point that came after their image's last flush: what a power cut
        at point may lose, in part or whole."""
        writes = []
        for image in range(len(self.images)):
            first = self.last_flush[image][point] + 1
            writes += [index for index in range(first, point)
                       if self.events[index].kind == WRITE and self.events[index].image == image]
        return sorted(writes)

    def pieces(self, index):
        """The 4 KiB-aligned pieces of a write, as (offset, start in its data, length)."""
        event = self.events[index]
        result = []
        offset = event.offset
        end = event.offset + event.length
        while offset < end:
            stop = min(end, (offset // PIECE + 1) * PIECE)
            result.append((offset, offset - event.offset, stop - offset))
            offset = stop
        return result


class Cut:
    """A power cut: the disks keep what was written before point, except the lost pieces
    (event index, piece number) of writes that were not yet flushed."""

    def __init__(self, point, lost=frozenset(), kind="flush"):
        self.point = point
        self.lost = frozenset(lost)
        self.kind = kind

    def describe(self):
        text = "%s point %d" % (self.kind, self.point)
        if self.lost:
            text += " losing %d pieces (%s)" % (len(self.lost), " ".join(
                "%d:%d" % piece for piece in sorted(self.lost)[:8]))
        return text


class Rebuilder:
    """Rebuilds the images of a recording at cuts. A cut taken after the previous one costs a
    copy of each image and the writes in between; one taken before it starts from the base."""

    def __init__(self, log, workdir):
        self.log = log
        self.cursors = []
        os.makedirs(workdir, exist_ok=True)
        for image, name in enumerate(log.images):
            path = os.path.join(workdir, "cursor-" + name)
            shutil.copyfile(log.base(image), path)
            self.cursors.append([path, 0])

    def rebuild(self, cut, outdir):
        """Writes outdir/<name> for every image as the cut leaves it."""
        pending = set(self.log.pending(cut.point))
        for index, _ in cut.lost:
            if index not in pending:
                raise ValueError("event %d is not a write that a cut at %d may lose"
                                 % (index, cut.point))
        os.makedirs(outdir, exist_ok=True)
        for image, name in enumerate(self.log.images):
            flushed = self.log.last_flush[image][cut.point] + 1
            self._advance(image, flushed)
            target = os.path.join(outdir, name)
            shutil.copyfile(self.cursors[image][0], target)
            with open(target, "r+b") as f:
                self._apply(f, image, flushed, cut.point, cut.lost)

    def _advance(self, image, point):
        cursor = self.cursors[image]
        if point < cursor[1]:
            shutil.copyfile(self.log.base(image), cursor[0])
            cursor[1] = 0
        with open(cursor[0], "r+b") as f:
            self._apply(f, image, cursor[1], point, frozenset())
        cursor[1] = point

    def _apply(self, f, image, start, end, lost):
        for index in range(start, end):
            event = self.log.events[index]
            if event.kind != WRITE or event.image != image:
                continue
            data = self.log.payload(event)
            if not lost:
                f.seek(event.offset)
                f.write(data)
                continue
            for number, (offset, begin, length) in enumerate(self.log.pieces(index)):
                if (index, number) not in lost:
                    f.seek(offset)
                    f.write(data[begin:begin + length])


def run(*args, **kwargs):
    return subprocess.run(args, check=True, stdout=subprocess.DEVNULL, **kwargs)


class Disks:
    """File systems on ext4 images, mounted at given places: plainly from a directory of
    images, or through the logging pass-through while a recording is made."""

    def __init__(self, workdir, places, options="", size_mib=16):
        self.workdir = workdir
        self.places = places  # name -> mount point; unmounted in this order
        self.options = options
        self.size_mib = size_mib
        self.fuse = os.path.join(workdir, "fuse")
        self.daemon = None
        self.committers = {}
        self.mounted = []
        self.devices = {}  # name -> the loop device of its first mount

    @staticmethod
    def image_name(name):
        return name + ".img"

    def create(self, images, sources):
        """ext4 images in the directory images, each holding a copy of the tree in its source
        directory (sources: name -> directory), the inode tables written out at once so that
        no background initialisation writes during a recording."""
        os.makedirs(images, exist_ok=True)
        for name in self.places:
            path = os.path.join(images, self.image_name(name))
            with open(path, "wb") as f:
                f.truncate(self.size_mib << 20)
            run("mkfs.ext4", "-q", "-F", "-b", "4096", "-d", sources[name],
                "-E", "lazy_itable_init=0,lazy_journal_init=0", path)

    def mount(self, images, renumbered=False):
        """Mounts the images of the directory images at their places, each on the loop device
        that its disk had at its first mount, as a machine finds its disks again after a reboot;
        renumbered swaps the devices around, as a machine that numbers its disks anew does."""
        names = list(self.places)
        for index, name in enumerate(names):
            place = self.places[name]
            os.makedirs(place, exist_ok=True)
            device = self.devices.get(names[-1 - index] if renumbered else name)
            options = "loop" + ("=" + device if device else "")
            options += "," + self.options if self.options else ""
            result = subprocess.run(["mount", "-t", "ext4", "-o", options,
                                     os.path.join(images, self.image_name(name)), place],
                                    capture_output=True, text=True)
            if result.returncode != 0:
                raise RuntimeError("cannot mount %s on %s (is another test using the loop "
                                   "device?): %s" % (name, device, result.stderr.strip()))
            self.mounted.append(place)
            self.devices.setdefault(name, self.device_of(place))

    @staticmethod
    def device_of(place):
        with open("/proc/self/mountinfo") as f:
            for line in f:
                fields = line.split()
                if fields[4] == place:
                    return fields[fields.index("-") + 2]
        raise RuntimeError("nothing is mounted at " + place)

    def unmount(self, images=None, order=None):
        """Unmounts in the given order of names (that of places by default); with images,
        waits until no loop device holds one of them any more."""
        for name in order or self.places:
            place = self.places[name]
            if place in self.mounted:
                run("umount", place)
                self.mounted.remove(place)
        if images is not None:
            self._wait_detached(images)

    def _wait_detached(self, images):
        deadline = time.time() + 20
        for name in self.places:
            path = os.path.join(images, self.image_name(name))
            while subprocess.run(["losetup", "-j", path], capture_output=True,
                                 text=True).stdout.strip():
                if time.time() > deadline:
                    raise RuntimeError("a loop device still holds " + path)
                time.sleep(0.02)

    def record(self, images, recording, renumbered=False):
        """Copies the images as the recording's base, then mounts them through the logging
        pass-through; everything written from here on is in the recording's log."""
        names = [self.image_name(name) for name in self.places]
        DiskLog.begin(recording, names)
        os.makedirs(os.path.join(recording, "base"), exist_ok=True)
        for name in names:
            shutil.copyfile(os.path.join(images, name), os.path.join(recording, "base", name))
        os.makedirs(self.fuse, exist_ok=True)
        self.daemon = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "disklog_fuse.py"),
                                        images, self.fuse, recording])
        deadline = time.time() + 20
        while not os.path.exists(os.path.join(self.fuse, "control")):
            if self.daemon.poll() is not None or time.time() > deadline:
                raise RuntimeError("the logging pass-through did not start")
            time.sleep(0.02)
        self.control = open(os.path.join(self.fuse, "control"), "w", buffering=1)
        self.mount(self.fuse, renumbered)

    def mark(self, text):
        """A line in the log between the writes before it and those after."""
        self.control.write(text.replace("\n", " ") + "\n")

    def commit(self, name):
        """Commits the file system's running journal transaction, as any other program's fsync
        on that file system does at any moment: a metadata change to a file of our own, then
        fsync. Unlike sync it writes no delayed data of other files."""
        place = self.places[name]
        if name not in self.committers:
            self.committers[name] = [os.open(os.path.join(place, ".commit"),
                                             os.O_WRONLY | os.O_CREAT, 0o600), 0]
        committer = self.committers[name]
        committer[1] ^= 1
        os.fchmod(committer[0], 0o600 | committer[1] << 2)
        os.fsync(committer[0])

    def close(self):
        """After a failure, as far as it goes: every disk unmounted (lazily where something
        still holds one), the pass-through ended."""
        for place in reversed(self.mounted):
            if subprocess.run(["umount", place], capture_output=True).returncode != 0:
                subprocess.run(["umount", "-l", place], capture_output=True)
        self.mounted = []
        if self.daemon is not None:
            if subprocess.run(["umount", self.fuse], capture_output=True).returncode != 0:
                subprocess.run(["umount", "-l", self.fuse], capture_output=True)
            self.daemon.kill()
            self.daemon.wait()
            self.daemon = None

    def stop_recording(self, order=None):
        """Unmounts the disks (in the given order of names: the last unmount is the last to
        write) and ends the pass-through; the recording is then complete."""
        for committer in self.committers.values():
            os.close(committer[0])
        self.committers = {}
        self.unmount(self.fuse, order)
        self.control.close()
        run("umount", self.fuse)
        self.daemon.wait(30)
        self.daemon = None


def cut_from_arguments(point, losses):
    lost = set()
    for text in losses:
        event, _, piece = text.partition(":")
        lost.add((int(event), int(piece or 0)))
    return Cut(point, lost, "reordered" if lost else "flush")


def main():
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    points = commands.add_parser("points")
    points.add_argument("recording")
    points.add_argument("--writes", action="store_true", help="list the writes too")
    rebuild = commands.add_parser("rebuild")
    rebuild.add_argument("recording")
    rebuild.add_argument("point", type=int)
    rebuild.add_argument("outdir")
    rebuild.add_argument("--lose", action="append", default=[], metavar="EVENT[:PIECE]")
    args = parser.parse_args()
    log = DiskLog(args.recording)
    if args.command == "points":
        flushes = set(log.flush_points())
        for index, event in enumerate(log.events):
            if event.kind == MARK:
                print("%8d  mark  %s" % (index, log.text(index)))
            elif index + 1 in flushes:
                print("%8d  flush %s -> point %d" % (index, log.images[event.image], index + 1))
            elif args.writes:
                print("%8d  write %s at %d, %d bytes (%d pieces)" % (
                    index, log.images[event.image], event.offset, event.length,
                    len(log.pieces(index))))
        print("%d events, %d flush points" % (len(log.events), len(flushes)))
        return 0
    try:
        Rebuilder(log, os.path.join(args.outdir, ".cursors")).rebuild(
            cut_from_arguments(args.point, args.lose), args.outdir)
    except ValueError as error:
        print("powerdisk: %s" % error, file=sys.stderr)
        return 2
    finally:
        shutil.rmtree(os.path.join(args.outdir, ".cursors"), ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
