"""The installation that the power-cut test updates, its update, and what its disks hold.

The application's root and the home directory each lie on a disk of their own (an ext4 image);
the updater writes both, each with its staging directory. The update is an application package
that replaces files, adds files in new directories, removes a file and a symbolic link and
replaces another link by a file, and a plug-in package that replaces the plug-in and adds a file
in a new directory.
"""

import hashlib
import os
import stat
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "demo"))

from vesk_harness import Machine, write  # noqa: E402

# Below the application's root and the home directory: what the updater keeps only while it
# works (checked on their own), and what the client's fix-up script writes, which is not the
# updater's to undo.
STAGING = {"app": ".vesk-update", "home": ".Vesknet/.vesk-update"}
LOCK = ".Vesknet/.vesk-update.lock"
# The recovery's note that it put a run back, kept until the user has been told.
RESTORED_NOTE = ".Vesknet/.vesk-update.restored"
NOT_INSTALLED = {"app": {STAGING["app"], "fix.log"}, "home": {STAGING["home"], LOCK}}
# Files beside the lock that a lock implementation may use (QLockFile's ".rmlock").
LOCK_PREFIX = os.path.basename(LOCK) + "."
RECOVERY_TEXT = ("Poprzednia aktualizacja została przerwana. Przywrócono poprzednią wersję.")


class DiskMachine(Machine):
    """A Machine whose installation root and home directory lie in directories of their own,
    "vesk" and "user" below the places given: first in plain directories from which the disks
    are made, then on the disks."""

    def __init__(self, build, work):
        super().__init__(build, work)
        # Qt's and fontconfig's caches are not the updater's: they stay off the disks.
        for variable, name in (("XDG_CACHE_HOME", "cache"), ("XDG_CONFIG_HOME", "config"),
                               ("XDG_DATA_HOME", "data"), ("XDG_STATE_HOME", "state")):
            self.env[variable] = os.path.join(self.tmp, name)

    def place(self, places):
        self.app = os.path.join(places["app"], "vesk")
        self.home = os.path.join(places["home"], "user")
        self.env["HOME"] = self.home

    def roots(self):
        return {"app": self.app, "home": self.home}

    def updater(self):
        return [os.path.join(self.app, "vesk-updater"), "-q", "-root", self.app]


def install_old(machine):
    """The client 1.0 with its plug-in."""
    machine.install_client([("vesk", "core", "app", "1.0"), ("vesk", "chat", "plugin", "1.0")])
    for program in ("vesk-updater", "vesk"):
        # The debugging sections only make the disks bigger and every rebuild slower.
        subprocess.run(["objcopy", "--strip-debug", os.path.join(machine.app, program)],
                       check=True)
    app = machine.app
    write(os.path.join(app, "about.txt"), "Vesk 1.0\n", 0o644)
    write(os.path.join(app, "bin", "vesk-run.sh"), "#!/bin/sh\nexec vesk 1.0\n", 0o755)
    write(os.path.join(app, "lib", "libvesk.so.1.0"), "libvesk 1.0\n", 0o644)
    os.symlink("libvesk.so.1.0", os.path.join(app, "lib", "libvesk.so"))
    write(os.path.join(app, "lib", "libold.so.1"), "a library 1.1 no longer needs\n", 0o600)
    os.symlink("libold.so.1", os.path.join(app, "lib", "libold.so"))
    write(os.path.join(app, "share", "readme.txt"), "left alone\n", 0o444)
    write(os.path.join(plugins(machine), "chat.so"), "group chat plug-in 1.0\n", 0o644)


def plugins(machine):
    return os.path.join(machine.home, ".Vesknet", "plugins")


def publish_update(machine):
    """The update to 1.1 of both components. The application package also carries the list the
    client stand-in reads its versions from, so that the new client reports 1.1."""
    machine.publish("core", "app", "1.1", {
        "about.txt": "Vesk 1.1\n",
        "bin/vesk-run.sh": "#!/bin/sh\nexec vesk 1.1\n",
        "lib/libvesk.so": "libvesk 1.1, no longer a link\n",
        "share/emoji/set1/smile.png": "smile 1.1\n",
        "share/emoji/set1/sad.png": "sad 1.1\n",
        "share/sounds/new/ring.wav": "ring 1.1\n" * 300,
        "components.txt": "vesk core app 1.1\nvesk chat plugin 1.1\n",
    }, remove=["lib/libold.so", "lib/libold.so.1"], description="Vesk messenger")
    machine.publish("chat", "plugin", "1.1", {
        "chat.so": "group chat plug-in 1.1\n",
        "chat/emoticons/pack.dat": "emoticons 1.1\n" * 100,
    }, description="Group chat")


def entries(root, skip=()):
    """Relative path -> (kind, mode, content) of everything below root; links are not followed,
    and skipped paths are left out with everything below them."""
    found = {}
    if not os.path.lexists(root):
        return found
    for base, directories, names in os.walk(root):
        relative_base = os.path.relpath(base, root)
        for name in sorted(directories + names):
            relative = os.path.normpath(os.path.join(relative_base, name))
            if relative in skip:
                if name in directories:
                    directories.remove(name)
                continue
            path = os.path.join(base, name)
            status = os.lstat(path)
            if stat.S_ISLNK(status.st_mode):
                found[relative] = ("link", None, os.readlink(path))
            elif stat.S_ISDIR(status.st_mode):
                found[relative] = ("directory", stat.S_IMODE(status.st_mode), None)
            elif stat.S_ISREG(status.st_mode):
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()[:16]
                found[relative] = ("file", stat.S_IMODE(status.st_mode), digest)
            else:
                found[relative] = ("other", stat.S_IFMT(status.st_mode), None)
    return found


def lock_files(machine):
    """The lock's companions beside it, relative to the home directory."""
    directory = os.path.dirname(os.path.join(machine.home, LOCK))
    if not os.path.isdir(directory):
        return []
    return [os.path.join(os.path.dirname(LOCK), name) for name in sorted(os.listdir(directory))
            if name.startswith(LOCK_PREFIX)]


def forget_lock(machine):
    """Removes the lock file and its companions: what a start would see if a lock left behind
    never kept it from working (as with flock(2))."""
    for relative in [LOCK] + lock_files(machine):
        path = os.path.join(machine.home, relative)
        if os.path.lexists(path):
            os.unlink(path)


def installed(machine):
    """What a user has installed: both trees without the updater's working files."""
    skip = dict(NOT_INSTALLED)
    skip["home"] = skip["home"] | set(lock_files(machine))
    return {name: entries(root, skip[name]) for name, root in machine.roots().items()}


def leftovers(machine):
    """The updater's working files that must not outlive a run or a recovery."""
    problems = []
    for name, root in machine.roots().items():
        staging = os.path.join(root, STAGING[name])
        if os.path.lexists(staging):
            inside = sorted(entries(staging))
            problems.append("staging directory %s left with %d entries %s"
                            % (staging, len(inside), inside[:6]))
    lock = os.path.join(machine.home, LOCK)
    if os.path.lexists(lock) and (not os.path.isfile(lock) or os.path.getsize(lock)):
        with open(lock, "rb") as f:
            problems.append("lock file %s holds %r" % (lock, f.read(80)))
    for companion in lock_files(machine):
        problems.append("%s left beside the lock" % companion)
    return problems


def recovery_question(machine):
    """What the recovery has to work from, inode numbers included: the trees, the journal, the
    backups and the lock, but not the extracted files that a recovery only removes. Points that
    put the same question lead to the same recovery."""
    digest = hashlib.sha256()
    for name, root in sorted(machine.roots().items()):
        staging = STAGING[name]
        for relative, entry in sorted(entries(root).items()):
            inside = os.path.relpath(relative, staging).split(os.sep)
            if not inside[0].startswith("..") and inside[0] not in ("journal", "journal.done",
                                                                    "backup", "."):
                continue
            inode = os.lstat(os.path.join(root, relative)).st_ino
            digest.update(repr((name, relative, entry, inode)).encode())
    return digest.hexdigest()


def told_by_note_alone(machine):
    """Whether only the recovery's note is left to say that a run was put back: the journal
    is gone."""
    return (os.path.lexists(os.path.join(machine.home, RESTORED_NOTE)) and
            journal_state(machine) == "no journal")


def journal_state(machine):
    """In words, what the home's staging directory says about the run."""
    staging = os.path.join(machine.home, STAGING["home"])
    words = []
    for name in ("journal", "journal.done"):
        path = os.path.join(staging, name)
        if os.path.lexists(path):
            with open(path, "rb") as f:
                text = f.read()
            complete = text.endswith(b"\nend\n")
            words.append("%s (%d bytes%s)" % (name, len(text), "" if complete else ", cut short"))
    return ", ".join(words) or "no journal"


def difference(actual, expected):
    """Paths added, missing and changed, per tree, in a few words."""
    parts = []
    for name in sorted(expected):
        have, want = actual.get(name, {}), expected[name]
        added = sorted(set(have) - set(want))
        missing = sorted(set(want) - set(have))
        changed = sorted(p for p in set(have) & set(want) if have[p] != want[p])
        for label, paths in (("added", added), ("missing", missing), ("changed", changed)):
            if paths:
                parts.append("%s %s %s" % (name, label, paths[:6]))
    return "; ".join(parts) or "none"
