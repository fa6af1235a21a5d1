"""Runs a program so that the disks it writes commit between any two of its changes.

A journalling file system makes a change durable when its journal commits: at a sync, every few
seconds, and whenever any program fsyncs a file on it. A power cut can therefore find any prefix
of a program's changes on disk, but a short run of a real program commits only where it syncs.
The pacer runs the program under strace, which stops it for a moment after every call that
changes a file system (and before it, and before and after each sync), and meanwhile commits
the file system that the call touched, with a line in the disks' log naming the call. Every
such moment then is a flush point of the recording. Writes of file data are not held, but the
next change or sync is, so the data written since the last commit gets a commit of its own.
The commits are another program's fsyncs (Disks.commit): they write none of the program's
delayed data, as a real one would not. Only the disks named as paced are committed so: one left
out lags behind the others, as a file system may.
"""

import os
import re
import subprocess
import threading
import time

CHANGES = ("rename,renameat,renameat2,link,linkat,symlink,symlinkat,unlink,unlinkat,mkdir,"
           "mkdirat,rmdir,chmod,fchmod,fchmodat,truncate,ftruncate,fsync,fdatasync,syncfs,sync")
DATA = "write,pwrite64,writev,pwritev,pwritev2,openat,creat"
RESUMED = re.compile(r"^(\d+) <\.\.\. \w+ resumed>")


class CommitPacer:
    def __init__(self, disks, paced, trace_copy, delay_ms=15):
        self.disks = disks
        self.paced = paced
        self.trace_copy = trace_copy
        self.delay_us = delay_ms * 1000
        self.unfinished = {}
        self.commits = 0
        self.thread = None

    def spawn(self, args, env, output):
        """Starts args under strace; output receives the program's own output, trace_copy
        every line of the trace with the time it was read."""
        read_end, write_end = os.pipe()
        delay = "delay_enter=%d:delay_exit=%d" % (self.delay_us, self.delay_us)
        command = ["strace", "-f", "--seccomp-bpf", "-qq", "-y", "-s", "0", "-e", "signal=none",
                   "-e", "trace=" + CHANGES + "," + DATA, "-e", "inject=" + CHANGES + ":" + delay,
                   "-o", "/dev/fd/%d" % write_end, "--", *args]
        process = subprocess.Popen(command, env=env, stdout=output, stderr=subprocess.STDOUT,
                                   pass_fds=(write_end,))
        os.close(write_end)
        self.thread = threading.Thread(target=self._follow, args=(read_end,), daemon=True)
        self.thread.start()
        return process

    def wait(self):
        """After the program has ended: until every line of the trace is handled."""
        if self.thread is not None:
            self.thread.join(30)

    def _follow(self, read_end):
        with os.fdopen(read_end, errors="replace") as trace, open(self.trace_copy, "w") as copy:
            for line in trace:
                copy.write("%.6f %s" % (time.time(), line))
                call = self._complete(line.rstrip("\n"))
                if call is not None:
                    self._commit_after(call)

    def _complete(self, line):
        """A whole call from the lines strace splits when threads interleave."""
        if line.endswith("<unfinished ...>"):
            pid = line.split(" ", 1)[0]
            self.unfinished[pid] = line[:-len("<unfinished ...>")].rstrip()
            return None
        resumed = RESUMED.match(line)
        if resumed:
            start = self.unfinished.pop(resumed.group(1), "")
            return start + line[resumed.end():]
        return line

    def _commit_after(self, call):
        if re.search(r"= -1 ", call) or not re.search(r"\) += ", call):
            return
        if call.split(" ", 2)[1].startswith("openat(") and "O_CREAT" not in call:
            return
        touched = [name for name, place in self.disks.places.items()
                   if name in self.paced and place in call]
        if not touched:
            return
        self.disks.mark("after " + call[:400])
        for name in touched:
            self.disks.commit(name)
            self.commits += 1
