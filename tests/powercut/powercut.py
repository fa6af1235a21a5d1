#!/usr/bin/python3
"""Power cuts during a real run of the updater, and during the recovery that follows one.

    powercut.py --build DIR --work DIR [--sample] [--variant NAME]... [--mode NAME]...
                [--seed N] [--first-cuts N] [--renumber] [--preview-flock]

One quiet run of the real updater (`vesk-updater -q -root ROOT`, with the client stand-in, the
update server and nginx) installs an application package and a plug-in package while its two
file systems, the installation root's and the home directory's, are recorded on disks that can
lose power (tests/support/powerdisk.py), the run paced so that the disks commit between any two
of its changes (tests/support/commitpacer.py): both in step, or one lagging behind the other.
Then, for every flush point of the recording and sampled points between (a prefix of the writes
since the last flush, or a random part of them: the order in which a disk's cache writes is its
own), the disks are rebuilt as a power cut there leaves them and mounted (on the loop devices
they had, as a machine finds its disks again after a reboot; --renumber swaps them), and the
updater is started; its recovery runs before it asks the update server, which now offers
nothing. Required after that start: the installed trees of both file systems are exactly the old
ones or exactly the new ones (content, mode, symbolic links), no staging directory and no
journal is left, the lock file holds nothing, the file systems are sound, and the recovery's box
was shown whenever the trees had to be put back (unless, after a second cut, the user had seen
it already) and never when the new ones stand. Points where the recovery had work to do are
also cut a second time: the recovery itself is recorded, and cut at its own points. Everything
runs with ext4's defaults and again with noauto_da_alloc.

Without --sample, every flush point is tried, one sampled point between each two flushes and
one reordered cut at each flush; second cuts go to every distinct state that a first cut left
for the recovery. --sample tries a spread of each, for CI, the last flush before the
recovery's box always among its second cuts. Every point is rebuilt, mounted and checked by
e2fsck, and every first cut starts the updater; a second cut whose disks put the same question
to the updater as an earlier one (the same trees, journal, backups and lock, inode numbers
included, and the same past) takes that cut's answer instead of starting it again.

Needs root, /dev/fuse and loop devices (ext4 images, FUSE); a machine without them fails the
test with a message that names what is missing, as a power cut never tried proves nothing. It
runs itself in private mount and network namespaces and a private D-Bus session.
"""

import argparse
import ctypes
import fcntl
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)

from powerdisk import MARK, WRITE, Cut, DiskLog, Disks, Rebuilder  # noqa: E402
from runs import RunFailed, Runs, is_recovery_box  # noqa: E402
from scenario import (RECOVERY_TEXT, DiskMachine, difference, forget_lock,  # noqa: E402
                      install_old, installed, journal_state, leftovers, publish_update,
                      recovery_question, told_by_note_alone)

VARIANTS = {"defaults": "", "noauto_da_alloc": "noauto_da_alloc"}
# Which disks commit after each change of the updater: both, so that the disks hold its changes
# in the order it made them, or one, so that the other lags behind, committing only where the
# updater syncs, on the kernel's own timer, and last when the recording ends. Two file systems
# owe each other no order: what one has made durable the other may not have.
MODES = {"in-step": ("app", "home"), "home-lags": ("app",), "app-lags": ("home",)}
KEPT_RECORDINGS = 12
MACHINE_LOCK = "/run/lock/vesk-powercut.lock"


class Budget:
    """How many cuts of each kind: None is every one; per_interval counts a sample between each
    two flushes, otherwise the count is spread over the whole log."""

    def __init__(self, flush=None, between=1, reordered=1, per_interval=True,
                 before_box=False):
        self.flush = flush
        self.between = between
        self.reordered = reordered
        self.per_interval = per_interval
        # The last flush before the recovery's box: the journal is gone, only the recovery's
        # note is left to say that the trees were put back.
        self.before_box = before_box


FULL = {"single": Budget(), "first": None, "second": Budget()}
SAMPLE = {"single": Budget(flush=8, between=2, reordered=2, per_interval=False), "first": 1,
          "second": Budget(flush=3, between=1, reordered=1, per_interval=False,
                           before_box=True)}


def progress(text):
    print(text, file=sys.stderr, flush=True)


def lagging_last(paced):
    """The order in which a recording's disks are unmounted: a lagging disk last."""
    return sorted(MODES["in-step"], key=lambda name: name not in paced)


def spread(items, count):
    """count items evenly spread over the list, its last one included."""
    if count is None or count >= len(items):
        return list(items)
    step = len(items) / count
    return [items[min(len(items) - 1, int(len(items) - 1 - i * step))] for i in range(count)][::-1]


def pick(rng, items, count):
    return rng.sample(items, min(count, len(items)))


def last_flush_before_box(log):
    boxes = [index for index, text in log.marks() if text == "box shown: " + RECOVERY_TEXT]
    if not boxes:
        return []
    return [point for point in log.flush_points() if point < boxes[0]][-1:]


def choose_cuts(log, budget, rng):
    points = spread(log.flush_points(), budget.flush)
    if budget.before_box:
        points = sorted(set(points) | set(last_flush_before_box(log)))
    cuts = [Cut(point, kind="flush") for point in points]
    between = []
    reordered = []
    for start, end in log.intervals():
        writes = [i for i in range(start, end) if log.events[i].kind == WRITE]
        # Cutting after the last write of a stretch is the same as cutting at its flush.
        inside = [Cut(i + 1, kind="between") for i in writes[:-1]]
        pieces = [(i, n) for i in log.pending(end) for n in range(len(log.pieces(i)))]
        lost = []
        if len(pieces) >= 2:
            # Some of the pieces, never none or all, which are cuts of other kinds.
            count = rng.randint(1, len(pieces) - 1)
            lost = [Cut(end, rng.sample(pieces, count), kind="reordered")]
        if budget.per_interval:
            between += pick(rng, inside, budget.between)
            reordered += lost[:budget.reordered]
        else:
            between += inside
            reordered += lost
    if not budget.per_interval:
        between = pick(rng, between, budget.between)
        reordered = pick(rng, reordered, budget.reordered)
    return sorted(cuts + between + reordered, key=lambda cut: (cut.point, cut.kind))


def fsck(images):
    problems = []
    for name in sorted(os.listdir(images)):
        if not name.endswith(".img"):
            continue
        result = subprocess.run(["e2fsck", "-fn", os.path.join(images, name)],
                                capture_output=True, text=True)
        if result.returncode != 0:
            problems.append("file system %s damaged: %s" % (name, result.stdout.strip()[-300:]))
    return problems


class Recorded:
    """A recorded run: its log, the disks it paced, and the trees before and after it."""

    def __init__(self, log, paced, old, new):
        self.log = log
        self.paced = paced
        self.old = old
        self.new = new


class Outcome:
    def __init__(self, stage, cut, phase, first):
        self.stage = stage
        self.cut = cut
        self.phase = phase
        self.first = first
        self.state = "other"
        self.problems = []
        self.fingerprint = None
        self.needs_recovery = False
        self.repeated = False
        self.pre = None
        self.journal = ""
        self.note_alone = False
        self.told = False

    def describe(self):
        return "%s %s (%s)" % (self.stage, self.cut.describe(), self.phase[:300])


class PowerCutTest:
    def __init__(self, args):
        self.args = args
        self.plan = SAMPLE if args.sample else FULL
        self.rng = random.Random(args.seed)
        self.scratch = os.path.join(args.work, "scratch")
        self.places = {"app": os.path.join(self.scratch, "disk-app"),
                       "home": os.path.join(self.scratch, "disk-home")}
        self.machine = DiskMachine(args.build, os.path.join(args.work, "machine"))
        self.runs = None
        self.disks = None
        self.kept = 0
        self.answers = {}
        self.figures = {}
        self.faults = []

    def run(self):
        machine = self.machine
        machine.start_display()
        machine.start_accessibility()
        from vesk_harness import Desktop
        desktop = Desktop()
        # The accessibility registry starts at its first use: before any updater needs it.
        desktop.pyatspi.Registry.getDesktop(0).childCount
        before_start = None
        if self.args.preview_flock:
            before_start = lambda: forget_lock(machine)  # noqa: E731
        self.runs = Runs(machine, desktop, before_start)
        publish_update(machine)
        machine.start_web_server()
        for variant in self.args.variant:
            self.variant(variant)
        return not self.faults

    def variant(self, name):
        scratch = os.path.join(self.scratch, name)
        disks = self.disks = Disks(scratch, self.places, VARIANTS[name])
        sources = {place: os.path.join(scratch, "source-" + place) for place in self.places}
        self.machine.place(sources)
        install_old(self.machine)
        pristine = os.path.join(scratch, "pristine")
        disks.create(pristine, sources)
        self.machine.place(self.places)
        for mode in self.args.mode:
            started = time.time()
            label = "%s, %s" % (name, mode)
            self.figures[label] = {}
            self.answers = {}
            run = self.record(label, MODES[mode], disks, pristine, scratch)
            self.cut(label, run, disks, scratch)
            self.figures[label]["seconds"] = round(time.time() - started)
        shutil.rmtree(scratch)

    def record(self, label, paced, disks, pristine, scratch):
        """One run of the updater on disks made from pristine, recorded with the given disks
        paced."""
        images = os.path.join(scratch, "images")
        shutil.copytree(pristine, images)
        server = self.machine.start_update_server()
        recording = os.path.join(scratch, "install")
        disks.record(images, recording)
        old = installed(self.machine)
        try:
            code, commits = self.runs.record_install(disks, paced)
            new = installed(self.machine)
            left = leftovers(self.machine)
        finally:
            self.stop(server)
        disks.stop_recording(lagging_last(paced))
        shutil.rmtree(images)
        if code != 0 or left:
            raise RunFailed("the recorded run ended with %d and left %s" % (code, left))
        if new == old:
            raise RunFailed("the recorded run changed nothing")
        run = Recorded(DiskLog(recording), paced, old, new)
        self.figures[label]["recording"] = self.log_figures(run.log, commits)
        progress("[%s] recorded on %s: %s" % (label, disks.devices,
                                              self.figures[label]["recording"]))
        self.check_end(run, disks, scratch)
        return run

    def cut(self, label, run, disks, scratch):
        """The cuts of a recorded run, and the second cuts during the recoveries after them."""
        figures = self.figures[label]
        server = self.start_empty_server()
        try:
            outcomes = self.replay(label, "single", run, disks, scratch)
            figures["single"] = self.tally(outcomes)
            firsts = self.first_cuts(outcomes)
            progress("[%s] %d single cuts: %s; second cuts after %d of them" % (
                label, len(outcomes), figures["single"]["states"], len(firsts)))
            doubles = []
            for number, first in enumerate(firsts):
                doubles += self.second_cuts(label, first, run, disks, scratch)
                progress("[%s] second cuts after %d of %d first cuts" % (
                    label, number + 1, len(firsts)))
            figures["double"] = self.tally(doubles)
            # Where the home's disk lags, the journal's removal reaches it only with the next
            # sync, after the box: there is no such point to try.
            if ("home" in run.paced and any(first.told for first in firsts) and
                    not any(o.note_alone for o in doubles)):
                self.faults.append("[%s] no second cut fell between the removal of a put-back "
                                   "run's journal and the box" % label)
                print("FAULT " + self.faults[-1], flush=True)
            figures["double"]["first cuts"] = len(firsts)
            figures["double"]["distinct states for the recovery"] = len(
                {o.fingerprint for o in outcomes if o.needs_recovery})
        finally:
            self.stop(server)
        if any(o.problems for o in outcomes):
            self.keep(run.log.recording, label.replace(", ", "-") + "-install")
        shutil.rmtree(run.log.recording)

    def close(self):
        self.machine.close()
        if self.disks is not None:
            self.disks.close()
        end_orphans()

    def stop(self, process):
        process.terminate()
        process.wait(10)
        self.machine.processes.remove(process)

    def start_empty_server(self):
        empty = os.path.join(self.machine.work, "empty-catalogue")
        os.makedirs(empty, exist_ok=True)
        catalogue = self.machine.catalogue
        self.machine.catalogue = empty
        try:
            return self.machine.start_update_server()
        finally:
            self.machine.catalogue = catalogue

    @staticmethod
    def log_figures(log, commits):
        kinds = [event.kind for event in log.events]
        return {"events": len(kinds), "writes": kinds.count(WRITE),
                "flushes": len(log.flush_points()), "marks": kinds.count(MARK),
                "paced commits": commits}

    def check_end(self, run, disks, scratch):
        """The rebuild of the whole log is what the run left: the harness's own proof."""
        out = os.path.join(scratch, "end")
        cursors = os.path.join(scratch, "end-cursors")
        Rebuilder(run.log, cursors).rebuild(Cut(len(run.log.events)), out)
        disks.mount(out)
        try:
            rebuilt = installed(self.machine)
        finally:
            disks.unmount(out)
        shutil.rmtree(out)
        shutil.rmtree(cursors)
        if rebuilt != run.new:
            raise RunFailed("the log rebuilds another tree than the run left: "
                            + difference(rebuilt, run.new))

    def replay(self, label, stage, run, disks, scratch, first=None):
        """Every chosen cut of a recorded run, tried in turn."""
        cursors = os.path.join(scratch, stage + "-cursors")
        rebuilder = Rebuilder(run.log, cursors)
        budget = self.plan["single" if first is None else "second"]
        outcomes = []
        for cut in choose_cuts(run.log, budget, self.rng):
            outcome = self.replay_cut(stage, run, rebuilder, cut, disks, scratch, first)
            outcomes.append(outcome)
            if outcome.problems:
                self.fault(label, outcome)
        shutil.rmtree(cursors)
        return outcomes

    def replay_cut(self, stage, run, rebuilder, cut, disks, scratch, first):
        """The disks as the cut leaves them, the updater started on them, and the verdict."""
        old, new = run.old, run.new
        outcome = Outcome(stage, cut, run.log.mark_before(cut.point), first)
        out = os.path.join(scratch, "cut")
        rebuilder.rebuild(cut, out)
        disks.mount(out, self.args.renumber)
        outcome.pre = installed(self.machine)
        outcome.fingerprint = recovery_question(self.machine)
        outcome.journal = journal_state(self.machine)
        outcome.note_alone = told_by_note_alone(self.machine)
        outcome.needs_recovery = (bool(leftovers(self.machine)) or
                                  outcome.pre not in (old, new))
        told_before = any(index < cut.point and text == "box shown: " + RECOVERY_TEXT
                          for index, text in run.log.marks())
        # After a second cut, the same question with the same past gets the same answer: it is
        # asked once. Every first cut starts the updater.
        key = (outcome.fingerprint, told_before, first is not None and first.pre != old)
        if first is None or key not in self.answers:
            self.answers[key] = self.start()
        else:
            outcome.repeated = True
        code, boxes, post, problems = self.answers[key]
        disks.unmount(out)
        outcome.problems += problems + fsck(out)
        outcome.state = "old" if post == old else "new" if post == new else "other"
        if outcome.state == "other":
            outcome.problems.append("neither the old nor the new tree: against the old %s; "
                                    "against the new %s" % (difference(post, old),
                                                            difference(post, new)))
        if code not in (None, 0):
            outcome.problems.append("the updater ended with %s" % code)
        outcome.told = any(is_recovery_box(box) for box in boxes)
        outcome.problems += self.judge_boxes(outcome, boxes, old, told_before)
        return outcome

    def start(self):
        """The updater started on the disks as they are: its exit code, its boxes, the trees
        it leaves and what else it leaves."""
        problems = []
        try:
            code, boxes = self.runs.start()
        except RunFailed as failure:
            code, boxes = None, []
            problems.append(str(failure))
        return code, boxes, installed(self.machine), problems + leftovers(self.machine)

    @staticmethod
    def judge_boxes(outcome, boxes, old, told_before):
        """The recovery's box must tell the user whenever the trees were put back (unless the
        user saw it during the recovery that a second cut interrupted), and never when the new
        version stands."""
        problems = []
        told = any(is_recovery_box(box) for box in boxes)
        put_back = outcome.pre != old or (outcome.first is not None and outcome.first.pre != old)
        if outcome.state == "old" and put_back and not (told or told_before):
            problems.append("the trees were put back, but no box told the user")
        if outcome.state == "new" and told:
            problems.append("the box says the previous version was restored, but the new one "
                            "stands")
        others = [box for box in boxes if not is_recovery_box(box)]
        if others:
            problems.append("unexpected boxes: %s" % others)
        return problems

    def first_cuts(self, outcomes):
        """One first cut per distinct question that a cut put to the recovery (a sample of
        them when the plan says how many)."""
        chosen = {}
        for outcome in outcomes:
            if outcome.needs_recovery and outcome.fingerprint not in chosen:
                chosen[outcome.fingerprint] = outcome
        firsts = list(chosen.values())
        count = self.plan["first"] if self.args.first_cuts is None else self.args.first_cuts
        if count is not None:
            # Recoveries that put trees back first: theirs are the cuts between the journal's
            # removal and the box.
            rolled_back = [o for o in firsts if o.told]
            firsts = pick(self.rng, rolled_back, count)
            firsts += pick(self.rng, [o for o in chosen.values() if not o.told],
                           count - len(firsts))
            firsts.sort(key=lambda o: o.cut.point)
        return firsts

    def second_cuts(self, label, first, run, disks, scratch):
        """The recovery after a first cut, recorded as the run was, and cut in its turn."""
        images = os.path.join(scratch, "first-cut")
        cursors = os.path.join(scratch, "first-cursors")
        Rebuilder(run.log, cursors).rebuild(first.cut, images)
        shutil.rmtree(cursors)
        recording = os.path.join(scratch, "recovery")
        disks.record(images, recording, self.args.renumber)
        self.runs.record_start(disks, run.paced)
        disks.stop_recording(lagging_last(run.paced))
        recovery = Recorded(DiskLog(recording), run.paced, run.old, run.new)
        outcomes = self.replay(label, "double", recovery, disks, scratch, first)
        if any(o.problems for o in outcomes):
            self.keep(recording, "%s-recovery-after-%d" % (
                label.replace(", ", "-"), first.cut.point))
        shutil.rmtree(images)
        shutil.rmtree(recording)
        return outcomes

    def keep(self, recording, name):
        """A recording with faults stays for powerdisk.py (a few of them: each holds its disks)."""
        if self.kept >= KEPT_RECORDINGS:
            return
        self.kept += 1
        target = os.path.join(self.args.work, "failed", name)
        shutil.rmtree(target, ignore_errors=True)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        subprocess.run(["cp", "-a", "--sparse=always", recording, target], check=True)

    def fault(self, variant, outcome):
        text = "[%s] %s: pre-cut %s; %s" % (variant, outcome.describe(), outcome.journal,
                                          " | ".join(outcome.problems))
        if outcome.first is not None:
            text += " | first cut: " + outcome.first.describe()
        self.faults.append(text)
        print("FAULT " + text, flush=True)

    @staticmethod
    def tally(outcomes):
        kinds = {}
        for outcome in outcomes:
            kinds[outcome.cut.kind] = kinds.get(outcome.cut.kind, 0) + 1
        states = {state: sum(1 for o in outcomes if o.state == state)
                  for state in ("old", "new", "other")}
        return {"points": kinds, "states": states,
                "updater starts": sum(1 for o in outcomes if not o.repeated),
                "with faults": sum(1 for o in outcomes if o.problems),
                "journal gone, told by the note alone": sum(1 for o in outcomes
                                                            if o.note_alone),
                "of them told": sum(1 for o in outcomes if o.note_alone and o.told)}


def unmet_needs():
    """Why this machine cannot run the test, or None."""
    if os.geteuid() != 0:
        return "needs root for loop devices, ext4 and FUSE"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse (FUSE: the fuse module, or --device /dev/fuse for a container)"
    if not os.path.exists("/dev/loop-control"):
        return ("no loop devices: /dev/loop-control is missing (the loop module, or "
                "--device /dev/loop-control and /dev/loopN for a container)")
    if shutil.which("losetup") is None or subprocess.run(
            ["losetup", "--find"], capture_output=True).returncode != 0:
        return "no free loop device (losetup --find fails)"
    for tool in ("strace", "mkfs.ext4", "e2fsck", "unshare", "dbus-run-session", "Xvfb"):
        if shutil.which(tool) is None:
            return "%s is not installed (scripts/setup)" % tool
    if subprocess.run(["/usr/bin/python3", "-c", "import pyfuse3, pyatspi"],
                      capture_output=True).returncode != 0:
        return "python3-pyfuse3 or python3-pyatspi is not installed (scripts/setup)"
    return None


def take_the_machine():
    """Waits for any other run of this test on the machine to end: a run gives its disks back
    the loop devices they had, which another run could take in between. The lock is held by
    the processes this one becomes, and the kernel lets go of it however they end."""
    lock = os.open(MACHINE_LOCK, os.O_RDWR | os.O_CREAT, 0o644)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        progress("powercut: waiting for another power-cut run on this machine to end")
        fcntl.flock(lock, fcntl.LOCK_EX)
    os.set_inheritable(lock, True)


def enter_namespaces(args):
    """Runs this script again in private mount and network namespaces, with a loopback that
    is up, a private X socket directory, a tmpfs for the disks and a D-Bus session."""
    scratch = os.path.join(args.work, "scratch")
    os.makedirs(scratch, exist_ok=True)
    setup = ('ip link set lo up && mkdir -p /tmp/.X11-unix && '
             'mount -t tmpfs tmpfs /tmp/.X11-unix && '
             '{ [ ! -d /var/lib/xkb ] || mount -t tmpfs tmpfs /var/lib/xkb; } && '
             'mount -t tmpfs -o size=3g,mode=0755 tmpfs "$0" && exec dbus-run-session -- "$@"')
    command = ["unshare", "--mount", "--net", "--propagation", "private", "sh", "-c", setup,
               scratch, "/usr/bin/python3", os.path.abspath(__file__), "--inside", *sys.argv[1:]]
    os.execvp(command[0], command)


def parent(pid):
    with open("/proc/%s/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def end_orphans():
    """Ends the orphans in our network namespace: daemons that D-Bus started for us (the
    accessibility registry) outlive the session otherwise."""
    ours = os.readlink("/proc/self/ns/net")
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink("/proc/%s/ns/net" % pid) == ours and parent(pid) == 1:
                os.kill(int(pid), signal.SIGKILL)
        except OSError:
            continue


def end_with_parent():
    """When the session above ends (a timeout of the test runner), end too, through the
    clean-up that unmounts the disks."""
    def leave(number, frame):
        raise SystemExit(128 + number)
    signal.signal(signal.SIGTERM, leave)
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def print_figures(test, seconds):
    print("== figures (seed %d, %s%s%s)" % (
        test.args.seed, "sample" if test.args.sample else "every point",
        ", disks renumbered after each cut" if test.args.renumber else "",
        ", lock files removed before each start" if test.args.preview_flock else ""))
    for variant, figures in test.figures.items():
        print("-- %s: %s" % (variant, json.dumps(figures, sort_keys=True)))
    print("== %d faults, %d s" % (len(test.faults), seconds))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--sample", action="store_true", help="a spread of points, for CI")
    parser.add_argument("--variant", action="append", choices=sorted(VARIANTS),
                        help="mount options to try (default: all)")
    parser.add_argument("--mode", action="append", choices=sorted(MODES),
                        help="which disks commit after each change (default: all modes)")
    parser.add_argument("--seed", type=int, default=1, help="for the sampled points")
    parser.add_argument("--first-cuts", type=int, metavar="N",
                        help="second cuts after N of the first cuts only, chosen at random")
    parser.add_argument("--renumber", action="store_true",
                        help="after a cut, the disks come back on each other's loop devices, "
                             "as after a reboot that numbers them anew")
    parser.add_argument("--preview-flock", action="store_true",
                        help="not a test: remove the lock's files before each start after a "
                             "cut, to see what a lock that never blocks would leave")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.work = os.path.abspath(args.work)
    args.variant = args.variant or list(VARIANTS)
    args.mode = args.mode or list(MODES)
    if not args.inside:
        unmet = unmet_needs()
        if unmet:
            print("powercut: cannot run on this machine: %s" % unmet, file=sys.stderr)
            return 2
        take_the_machine()
        if os.path.exists(args.work):
            shutil.rmtree(args.work)
        return enter_namespaces(args)
    end_with_parent()
    os.environ.pop("DISPLAY", None)
    started = time.time()
    test = PowerCutTest(args)
    try:
        passed = test.run()
    except Exception:
        for log in sorted(os.listdir(test.machine.logs)):
            print("--- " + log)
            with open(os.path.join(test.machine.logs, log), errors="replace") as f:
                print(f.read()[-4000:])
        raise
    finally:
        test.close()
        with open(os.path.join(args.work, "figures.json"), "w") as f:
            json.dump({"figures": test.figures, "faults": test.faults}, f, indent=1)
    print_figures(test, round(time.time() - started))
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
