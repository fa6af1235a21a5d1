"""Runs of the real updater on the test disks, watched as a user sees them (through AT-SPI)."""

import os
import signal
import subprocess
import time

from commitpacer import CommitPacer
from scenario import RECOVERY_TEXT

SUCCESS = "Aktualizacje zainstalowane pomyślnie"


class RunFailed(Exception):
    pass


def end(process, program):
    """Kills what is still running: the process and the program that strace traces (which a
    killed strace leaves running)."""
    if process.poll() is None:
        if program is not None:
            try:
                os.kill(program, signal.SIGKILL)
            except ProcessLookupError:
                pass
        process.kill()
        process.wait()


def traced_program(strace, program, timeout=30):
    """The pid of the program that strace started: its child that runs program (strace also
    starts short-lived children of its own to probe the kernel)."""
    deadline = time.time() + timeout
    while time.time() < deadline and strace.poll() is None:
        try:
            with open("/proc/%d/task/%d/children" % (strace.pid, strace.pid)) as f:
                children = f.read().split()
        except OSError:
            children = []
        for child in children:
            try:
                with open("/proc/%s/cmdline" % child, "rb") as f:
                    if f.read().split(b"\0")[0] == program.encode():
                        return int(child)
            except OSError:
                continue
        time.sleep(0.01)
    raise RunFailed("strace did not start " + program)


class Runs:
    def __init__(self, machine, desktop, before_start=None):
        self.machine = machine
        self.desktop = desktop
        # Called before every start after a power cut.
        self.before_start = before_start or (lambda: None)

    def _log(self, name):
        return open(os.path.join(self.machine.logs, name), "ab")

    def record_install(self, disks, paced):
        """The whole run: download, staging, installation, trial and commit, the summary, the
        end of the process. Returns the process's exit code."""
        pacer = CommitPacer(disks, paced, os.path.join(self.machine.logs, "recorded.trace"))
        disks.mark("updater starts")
        strace = pacer.spawn(self.machine.updater(), self.machine.env, self._log("recorded.log"))
        program = None
        try:
            program = traced_program(strace, self.machine.updater()[0])
            app = self.desktop.application(program, timeout=60)
            summary = self.desktop.window_with(app, "push button", "Zamknij", timeout=180)
            labels = self.desktop.labels(summary)
            disks.mark("summary shown: %s" % labels)
            if SUCCESS not in labels:
                raise RunFailed("the recorded run did not install the update: the summary reads "
                                "%r (see %s)" % (labels, self.machine.logs))
            self.desktop.press(summary, "Zamknij")
            code = strace.wait(60)
        finally:
            end(strace, program)
        pacer.wait()
        disks.mark("updater ended with %d" % code)
        return code, pacer.commits

    def record_start(self, disks, paced):
        """A start of the updater after a power cut, paced and logged like the install; every
        box is marked in the log when it is seen and then answered."""
        pacer = CommitPacer(disks, paced, os.path.join(self.machine.logs, "recovery.trace"))
        self.before_start()
        disks.mark("updater starts")
        strace = pacer.spawn(self.machine.updater(), self.machine.env, self._log("recovery.log"))
        program = None
        try:
            program = traced_program(strace, self.machine.updater()[0])
            code, boxes = self._answer_boxes(strace, program, disks.mark)
        finally:
            end(strace, program)
        pacer.wait()
        disks.mark("updater ended with %s" % code)
        return code, boxes

    def start(self):
        """A plain start of the updater; returns its exit code and the texts of the boxes it
        showed, each answered with OK."""
        self.before_start()
        process = subprocess.Popen(self.machine.updater(), env=self.machine.env,
                                   stdout=self._log("replay.log"), stderr=subprocess.STDOUT)
        try:
            return self._answer_boxes(process, process.pid, None)
        finally:
            end(process, None)

    def _answer_boxes(self, process, pid, mark, timeout=90):
        boxes = []
        deadline = time.time() + timeout
        while process.poll() is None:
            if time.time() > deadline:
                self.machine.screenshot(os.path.join(self.machine.logs, "stuck.png"))
                raise RunFailed("the updater did not end within %d s; boxes: %s; on the "
                                "desktop: %s" % (timeout, boxes, self._seen()))
            box = self._box(pid)
            if box is None:
                time.sleep(0.05)
                continue
            text = self.desktop.alert_text(box)
            boxes.append(text)
            if mark:
                mark("box shown: " + text)
            button = self.desktop.find(box, "push button", "OK")
            if button is None:
                raise RunFailed("a box without OK: %r" % text)
            button.queryAction().doAction(0)
            self._wait_closed(process, pid, box)
        return process.returncode, boxes

    def _wait_closed(self, process, pid, box, timeout=10):
        deadline = time.time() + timeout
        while process.poll() is None and self._box(pid) == box:
            if time.time() > deadline:
                raise RunFailed("a box stayed open after OK")
            time.sleep(0.02)

    def _seen(self):
        """What the accessibility bus shows, for a failure's message."""
        seen = []
        try:
            desktop = self.desktop.pyatspi.Registry.getDesktop(0)
            for i in range(desktop.childCount):
                app = desktop.getChildAtIndex(i)
                seen.append((app.get_process_id(), app.name, [
                    (w.getRoleName(), w.name, self.desktop.labels(w)) for w in
                    self.desktop.windows(app)]))
        except Exception as error:
            seen.append(repr(error))
        return seen

    def _box(self, pid):
        try:
            app = self.desktop._app(pid)
            if app is None:
                return None
            for window in self.desktop.windows(app):
                if window.getRoleName() == "alert" and self.desktop.alert_text(window):
                    return window
        except Exception:
            return None
        return None


def is_recovery_box(text):
    return text == RECOVERY_TEXT
