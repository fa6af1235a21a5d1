#!/usr/bin/python3
"""Delta packages: their size against the whole package, and the updater's peak memory while it
patches, for an executable of 50 MiB of which 1 % of the bytes changed in scattered places.

    tools/bench/delta_benchmark.py --build build [--rounds N] [--quick]

vesk-mkpackage publishes version 1.0, then 2.0 with --delta-from 1.0. Then, in rounds, the
updater's installation (vesk-delta-bench: on its own thread, durable, to its commit) puts 2.0
over 1.0 from the delta and from the whole package, in alternating order, each in a process of
its own whose peak resident memory is taken. Prints the medians, and the goals: the delta at
most 5 % of the whole package; the peak while patching at most twice the zstd window of the
largest patched file, and at most 200 MiB. The time over a slow link is not measured here.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1024 * 1024

# Runs the command and prints its peak resident memory (KiB) as the last line.
MEASURE = ("import resource, subprocess, sys\n"
           "code = subprocess.run(sys.argv[1:]).returncode\n"
           "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
           "sys.exit(code)\n")


def executable(size, seed):
    """Bytes that compress about as machine code does (deflate to about a third)."""
    generator = random.Random(seed)
    vocabulary = [generator.randbytes(generator.randint(1, 8)) for _ in range(6000)]
    weights = [1.0 / (rank + 1) for rank in range(len(vocabulary))]
    tokens = generator.choices(vocabulary, weights, k=size // 3)
    data = bytearray(b"".join(tokens)[:size])
    while len(data) < size:
        data += generator.randbytes(size - len(data))
    return data


def changed(data, share, seed):
    """share of the bytes replaced by random ones, in runs of 1 to 64 bytes at random places."""
    generator = random.Random(seed)
    data = bytearray(data)
    done = 0
    while done < len(data) * share:
        length = generator.randint(1, 64)
        at = generator.randrange(0, len(data) - length)
        data[at:at + length] = generator.randbytes(length)
        done += length
    return data


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def window(size):
    """The zstd window of a patch of a file of this size: larger than the file, a power of 2."""
    return 1 << max(10, size.bit_length())


class Bench:
    def __init__(self, build, work, mib):
        self.build = os.path.abspath(build)
        self.work = work
        self.size = mib * MIB
        home = os.path.join(work, "home")
        tmp = os.path.join(work, "tmp")
        os.makedirs(home)
        os.makedirs(tmp)
        self.env = dict(os.environ, HOME=home, TMPDIR=tmp, VESK_KEY_PASSWORD="",
                        QT_QPA_PLATFORM="offscreen")

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def tool(self, name):
        return os.path.join(self.build, "tools", name)

    def run(self, args):
        """Seconds and peak memory (MiB) of a command, started by a fresh interpreter of which
        it is the only child: a child of this one would count this one's memory as its own."""
        start = time.monotonic()
        result = subprocess.run([sys.executable, "-c", MEASURE, *args], env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        seconds = time.monotonic() - start
        if result.returncode != 0:
            raise RuntimeError("%s failed: %s" % (" ".join(args), result.stderr.decode()))
        return seconds, int(result.stdout.decode().split()[-1]) / 1024.0

    def publish(self):
        self.old = executable(self.size, 1)
        self.new = changed(self.old, 0.01, 2)
        for version, data in (("1.0", self.old), ("2.0", self.new)):
            write(self.path("payload-" + version, "bin", "vesk-messenger"), data, 0o755)
        publishing = {}
        for version, extra in (("1.0", []), ("2.0", ["--delta-from", "1.0"])):
            publishing[version] = self.run([
                self.tool("vesk-mkpackage"), "--name", "core", "--type", "app",
                "--package-version", version, "--payload", self.path("payload-" + version),
                "--packages", self.path("www"), "--catalogue", self.path("catalogue")] + extra)
        self.whole = self.path("www", "core", "2.0", "core.zip")
        self.delta = self.path("www", "core", "2.0", "from-1.0", "core.zip")
        return publishing["2.0"][0]

    def install(self, archive, base):
        root = self.path("root")
        shutil.rmtree(root, ignore_errors=True)
        write(os.path.join(root, "vesk"), b"#!/bin/sh\n", 0o755)
        write(os.path.join(root, "bin", "vesk-messenger"), self.old, 0o755)
        os.chmod(root, 0o755)
        subprocess.run(["sync"], check=True)
        seconds, peak = self.run([self.tool("vesk-delta-bench"), root, archive, base])
        with open(os.path.join(root, "bin", "vesk-messenger"), "rb") as f:
            if f.read() != self.new:
                raise RuntimeError("the install did not give version 2.0")
        return seconds, peak


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="an executable of 8 MiB, 3 rounds")
    args = parser.parse_args()
    rounds = 3 if args.quick else args.rounds
    work = tempfile.mkdtemp(prefix="vesk-delta-bench-")
    try:
        bench = Bench(args.build, work, 8 if args.quick else 50)
        publishing = bench.publish()
        whole_size = os.path.getsize(bench.whole)
        delta_size = os.path.getsize(bench.delta)
        results = {"delta": [], "whole": []}
        for number in range(rounds):
            sides = [("delta", bench.delta, "1.0"), ("whole", bench.whole, "-")]
            if number % 2:
                sides.reverse()
            for side, archive, base in sides:
                results[side].append(bench.install(archive, base))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    def median(side, index):
        return statistics.median(result[index] for result in results[side])

    limit = min(2 * window(bench.size) / MIB, 200)
    share = 100.0 * delta_size / whole_size
    print("executable of %d MiB, 1 %% of its bytes changed in %s; %d rounds" % (
        bench.size // MIB, "runs of 1 to 64 bytes", rounds))
    print("vesk-mkpackage 2.0 with --delta-from 1.0: %.1f s" % publishing)
    print("delta package: %.2f MiB, %.1f %% of the whole package (%.2f MiB); goal <= 5 %%: %s" % (
        delta_size / MIB, share, whole_size / MIB, "met" if share <= 5 else "MISSED"))
    print("install from the delta: %.3f s, peak %.0f MiB; goal <= %.0f MiB "
          "(2 x the zstd window of %.0f MiB, at most 200): %s" % (
              median("delta", 0), median("delta", 1), limit, window(bench.size) / MIB,
              "met" if median("delta", 1) <= limit else "MISSED"))
    print("install from the whole package: %.3f s, peak %.0f MiB" % (
        median("whole", 0), median("whole", 1)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
