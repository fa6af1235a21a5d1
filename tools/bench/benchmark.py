#!/usr/bin/python3
"""Speed and memory of the updater's heavy paths, against the plain tools for the same work.

Runs inside a private network namespace (scripts/benchmark arranges it). Prints a table; the
goals it reports on:
  - receiving the update server's answer stays linear: pieces cost about one whole parse;
  - a large package downloads at about curl's speed with bounded memory;
  - installing a package of many files costs a small multiple of unzip plus cp.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "demo"))

from vesk_harness import Machine, write  # noqa: E402


# Runs the command in a fresh interpreter, whose children are the command alone, and reports its
# peak resident memory on the last line.
MEASURE = ("import resource, subprocess, sys\n"
           "code = subprocess.run(sys.argv[1:]).returncode\n"
           "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
           "sys.exit(code)\n")


def timed(args, env=None):
    """Seconds, peak resident memory (MiB) and output of a command."""
    start = time.monotonic()
    result = subprocess.run([sys.executable, "-c", MEASURE, *args], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seconds = time.monotonic() - start
    if result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (args[0], result.stderr.decode()))
    lines = result.stdout.decode().splitlines()
    return seconds, int(lines[-1]) / 1024.0, "\n".join(lines[:-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True)
    parser.add_argument("--download-mib", type=int, default=256)
    parser.add_argument("--files", type=int, default=2000)
    args = parser.parse_args()
    bench = os.path.join(os.path.abspath(args.build), "tools", "vesk-bench")
    os.environ["QT_QPA_PLATFORM"] = "offscreen"
    work = tempfile.mkdtemp(prefix="vesk-bench-")
    machine = Machine(args.build, work)
    rows = []
    try:
        _, _, out = timed([bench, "answer", "5", "1024"])
        values = dict(line.split() for line in out.splitlines())
        rows.append(("answer of 5 MiB in 1 KiB pieces", "%.3f s" % float(values["answer-in-pieces"]),
                     "one parse of the whole: %.3f s" % float(values["answer-one-parse"])))

        # One large package, then one of many small files.
        machine.install_client([("vesk", "big", "plugin", "1.0")])
        payload = os.path.join(work, "big-payload")
        os.makedirs(payload)
        with open(os.path.join(payload, "big.dat"), "wb") as f:
            for _ in range(args.download_mib):
                f.write(os.urandom(1024 * 1024))
        subprocess.run([os.path.join(machine.build, "tools", "vesk-mkpackage"), "--name", "big",
                        "--type", "plugin", "--version", "2.0", "--payload", payload,
                        "--packages", machine.packages, "--catalogue", machine.catalogue],
                       check=True, stdout=subprocess.DEVNULL)
        machine.start_update_server()
        machine.start_web_server()
        env = dict(machine.env, QT_QPA_PLATFORM="offscreen")
        seconds, peak, _ = timed([bench, "download", machine.app], env)
        size = os.path.getsize(os.path.join(machine.packages, "big.zip")) / 2**20
        curl_seconds, curl_peak, _ = timed(["curl", "-s", "-o", os.path.join(work, "curl.zip"),
                                            "http://localhost/big.zip"])
        rows.append(("download of %.0f MiB" % size, "%.2f s, peak %.0f MiB" % (seconds, peak),
                     "curl: %.2f s, peak %.0f MiB" % (curl_seconds, curl_peak)))

        tree = os.path.join(work, "tree")
        for i in range(args.files):
            write(os.path.join(tree, "d%02d" % (i % 50), "f%04d.txt" % i), "x" * 2000)
        subprocess.run([os.path.join(machine.build, "tools", "vesk-mkpackage"), "--name", "many",
                        "--type", "plugin", "--version", "2.0", "--payload", tree,
                        "--packages", machine.packages, "--catalogue", machine.catalogue],
                       check=True, stdout=subprocess.DEVNULL)
        downloads = os.path.join(work, "downloads")
        os.makedirs(downloads)
        shutil.copy(os.path.join(machine.packages, "many.zip"), downloads)
        # Existing targets, so that every file is backed up and replaced.
        shutil.copytree(tree, os.path.join(machine.home, ".Vesknet", "plugins"))
        seconds, _, _ = timed([bench, "install", downloads, "http://localhost/many.zip", "many",
                               "plugin"], env)
        plain_dir = os.path.join(work, "plain")
        unzip_seconds, _, _ = timed(["unzip", "-qo", os.path.join(downloads, "many.zip"), "-d",
                                     plain_dir])
        cp_seconds, _, _ = timed(["cp", "-a", os.path.join(machine.home, ".Vesknet", "plugins"),
                                  os.path.join(work, "backup")])
        rows.append(("install of %d files" % args.files, "%.2f s" % seconds,
                     "unzip -o + cp -a: %.2f s (x%.1f)" % (unzip_seconds + cp_seconds,
                                                         seconds / (unzip_seconds + cp_seconds))))
    finally:
        machine.close()
        shutil.rmtree(work, ignore_errors=True)
    width = max(len(r[0]) for r in rows)
    for what, ours, reference in rows:
        print("%-*s  %-24s  %s" % (width, what, ours, reference))
    return 0


if __name__ == "__main__":
    sys.exit(main())
