#!/usr/bin/python3
"""Speed and memory of the updater's heavy paths, against plain tools doing the same work.

Runs inside a private network namespace (scripts/benchmark arranges it). Every row runs in rounds;
each round measures ours and the reference once, in alternating order, so that a machine that is
busy for a while slows both. The table gives the medians, the ratio of the medians, and the
spread of the rounds (slowest / fastest) for each side.

A row is a function decorated with @row(title): it prepares its files in the Bench given to it
and returns (ours, reference, reference_name), two functions that each do the work once and
return a Measure. bench.size(full, quick) gives a size by mode. A row may have goals: the
highest ratio of the medians (ours / reference) and the highest median peak memory of ours; the
table says for each whether it was met, and the script exits with 1 when one was missed.

Rows "over a 50 ms round trip" fetch their packages from 127.0.0.2, where the latency relay of
tests/support holds every piece for 25 ms each way (and a new connection for one round trip)
before passing it on to nginx on 127.0.0.1.
"""

import argparse
import glob
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "demo"))

from vesk_harness import Machine, write  # noqa: E402

MIB = 1024 * 1024

# Runs the command in a fresh interpreter, whose only child is the command, and prints the
# command's peak resident memory (KiB) as the last line.
MEASURE = ("import resource, subprocess, sys\n"
           "code = subprocess.run(sys.argv[1:]).returncode\n"
           "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
           "sys.exit(code)\n")


class Measure:
    def __init__(self, seconds, peak_mib=None):
        self.seconds = seconds
        self.peak_mib = peak_mib


class Bench:
    """What rows share: the build, a scratch directory, the servers and the mode."""

    def __init__(self, build, work, quick):
        self.build = os.path.abspath(build)
        self.work = work
        self.quick = quick
        self.machine = Machine(self.build, os.path.join(work, "machine"))
        self.env = dict(self.machine.env, QT_QPA_PLATFORM="offscreen")
        self.update_server = None
        self.web_server = None
        self.relay_process = None
        self.published = False

    def size(self, full, quick):
        return quick if self.quick else full

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def tool(self, name):
        return os.path.join(self.build, "tools", name)

    def run(self, args, env=None):
        """Seconds, peak memory and output of a command that must succeed."""
        start = time.monotonic()
        result = subprocess.run([sys.executable, "-c", MEASURE, *args], env=env or self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        seconds = time.monotonic() - start
        if result.returncode != 0:
            raise RuntimeError("%s failed (%d): %s %s" % (" ".join(args[:3]), result.returncode,
                                                   result.stdout.decode(), result.stderr.decode()))
        lines = result.stdout.decode().splitlines()
        return Measure(seconds, int(lines[-1]) / 1024.0), lines[:-1]

    def publish(self, name, payload_dir, base_url="http://localhost/", signed=False):
        args = [self.tool("vesk-mkpackage"), "--name", name, "--type", "plugin",
                "--package-version", "2.0", "--payload", payload_dir, "--base-url", base_url,
                "--packages", self.machine.packages, "--catalogue", self.machine.catalogue]
        if signed:
            self.machine.public_key()
            args += ["--sign", self.machine.signing_key]
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL,
                       env=dict(self.env, VESK_KEY_PASSWORD=""))
        self.published = True

    def relay(self):
        """The latency relay on 127.0.0.2:80 in front of nginx, 25 ms each way."""
        if self.relay_process is None:
            self.relay_process = subprocess.Popen(
                [os.path.join(TOP, "tests", "support", "latency-relay"), "--listen",
                 "127.0.0.2:80", "--to", "127.0.0.1:80", "--delay-ms", "25"],
                stdout=subprocess.PIPE)
            if not self.relay_process.stdout.readline().startswith(b"listening "):
                raise RuntimeError("the latency relay did not start")

    def installation(self, name, components):
        """A client installation of its own (the updater reads the components beside it)."""
        if not os.path.exists(self.machine.app):
            self.machine.install_client([])
        app = self.path("apps", name)
        shutil.copytree(self.machine.app, app)
        # The client reports a component at the version its last package installed.
        write(os.path.join(app, "components.txt"),
              "".join("vesk %s plugin\n" % c for c in components))
        for component in components:
            write(self.machine.version_file(component, "plugin"), "1.0\n")
        return app

    def serve(self):
        """The web server, and an update server that has read every package published so far
        (a running one takes a while to notice new ones)."""
        if self.update_server is None or self.published:
            if self.update_server is not None:
                self.update_server.terminate()
                self.update_server.wait()
            self.update_server = self.machine.start_update_server()
            self.published = False
        if self.web_server is None:
            self.web_server = self.machine.start_web_server(breakable=True)

    def empty(self, directory):
        shutil.rmtree(directory, ignore_errors=True)
        os.makedirs(directory)

    def close(self):
        if self.relay_process is not None:
            self.relay_process.terminate()
            self.relay_process.wait()
        self.machine.close()


ROWS = []
TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def row(title, ratio=None, peak_mib=None):
    """A row of the table; ratio and peak_mib are its goals, when it has them."""
    def register(function):
        ROWS.append((title, function, {"ratio": ratio, "peak_mib": peak_mib}))
        return function
    return register


def random_file(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        for _ in range(size // MIB):
            f.write(os.urandom(MIB))
        f.write(os.urandom(size % MIB))


@row("answer of {mib} MiB in 1 KiB pieces")
def answer_reception(bench):
    mib = bench.size(5, 1)
    bench.title_args = {"mib": mib}
    order = {"whole-first": False}

    # One process measures both, in turn first, so that neither always meets a cold allocator.
    def measure(side):
        order["whole-first"] = not order["whole-first"]
        args = [bench.tool("vesk-bench"), "answer", str(mib), "1024"]
        if order["whole-first"]:
            args.append("whole-first")
        _, lines = bench.run(args)
        values = dict(line.split() for line in lines)
        return Measure(float(values[side]))

    return (lambda: measure("answer-in-pieces"), lambda: measure("answer-one-parse"),
            "one parse of the whole")


def download_row(bench, name, count, size, host="localhost", signed=False, curl_options=()):
    """Ours: check and download `count` packages of `size` bytes from host; curl fetches the
    same files (the signatures too, when the packages are signed) with the given options."""
    names = ["%s%03d" % (name, i) for i in range(count)]
    for package in names:
        payload = bench.path("payloads", package)
        random_file(os.path.join(payload, package + ".dat"), size)
        bench.publish(package, payload, "http://%s/" % host, signed)
        shutil.rmtree(payload)
    app = bench.installation(name, names)
    bench.serve()
    fetched = bench.path("curl-" + name)
    suffixes = [".zip", ".zip.minisig"] if signed else [".zip"]

    def received(directory, measure):
        total = sum(os.path.getsize(os.path.join(base, name))
                    for base, _, files in os.walk(directory) for name in files
                    if name.endswith(".zip"))
        if total < count * size:
            raise RuntimeError("only %d bytes of packages arrived in %s" % (total, directory))
        return measure

    def ours():
        bench.empty(bench.machine.tmp)
        measure, lines = bench.run([bench.tool("vesk-bench"), "download", app])
        stored = int(dict(line.split() for line in lines)["stored"])
        if stored < count * size:
            raise RuntimeError("only %d bytes of packages arrived" % stored)
        return measure

    def curl():
        bench.empty(fetched)
        args = ["curl", "-sf", *curl_options]
        for package in names:
            for suffix in suffixes:
                args += ["-o", os.path.join(fetched, package + suffix),
                         "http://%s/%s/2.0/%s%s" % (host, package, package, suffix)]
        measure, _ = bench.run(args)
        return received(fetched, measure)

    return ours, curl, " ".join(["curl", *curl_options])


@row("download of {mib} MiB", ratio=1.3)
def download_large(bench):
    mib = bench.size(256, 32)
    bench.title_args = {"mib": mib}
    return download_row(bench, "big", 1, mib * MIB)


@row("download of {count} x 1 MiB", ratio=1.2, peak_mib=40)
def download_many(bench):
    count = bench.size(200, 20)
    bench.title_args = {"count": count}
    return download_row(bench, "many", count, MIB)


@row("install of {files:,} files over old ones, durable")
def install_many(bench):
    files = bench.size(2000, 300)
    bench.title_args = {"files": files}
    payload = bench.path("install-payload")
    old = bench.path("install-old")
    for i in range(files):
        relative = os.path.join("d%02d" % (i % 50), "f%04d.txt" % i)
        write(os.path.join(payload, relative), "new " * 500)
        write(os.path.join(old, relative), "old " * 500)
    bench.publish("tree", payload)
    archive = os.path.join(bench.machine.packages, "tree", "2.0", "tree.zip")
    downloads = bench.path("downloads")
    root = os.path.join(bench.machine.home, ".Vesknet", "plugins")
    staging, backup = bench.path("staging"), bench.path("backup")

    def fresh_root():
        shutil.rmtree(root, ignore_errors=True)
        shutil.copytree(old, root)
        subprocess.run(["sync"], check=True)

    def installed(measure):
        for i in range(0, files, max(1, files // 20)):
            relative = os.path.join("d%02d" % (i % 50), "f%04d.txt" % i)
            with open(os.path.join(root, relative)) as f:
                if not f.read().startswith("new "):
                    raise RuntimeError("the install left %s as it was" % relative)
        return measure

    def ours():
        fresh_root()
        bench.empty(downloads)
        shutil.copy(archive, downloads)
        measure, _ = bench.run([bench.tool("vesk-bench"), "install", downloads,
                                "http://localhost/tree.zip", "tree", "plugin"])
        return installed(measure)

    # What a careful script does: unpack beside the root, back the originals up, copy the new
    # files over them, and make it all durable.
    def plain():
        fresh_root()
        for directory in (staging, backup):
            shutil.rmtree(directory, ignore_errors=True)
        script = ('unzip -qo "$1" -d "$2" && cp -a "$3" "$4" && cp -a "$2"/. "$3"/ && sync')
        measure, _ = bench.run(["sh", "-c", script, "sh", archive, staging, root, backup])
        return installed(measure)

    return ours, plain, "unzip -o + cp -a backup + cp -a + sync"


@row("download of {mib} MiB, the connection broken every {every} MiB")
def download_broken(bench):
    mib, every = bench.size(256, 32), bench.size(32, 8)
    bench.title_args = {"mib": mib, "every": every}
    payload = bench.path("payloads", "broken")
    random_file(os.path.join(payload, "broken.dat"), mib * MIB)
    bench.publish("broken", payload)
    shutil.rmtree(payload)
    app = bench.installation("broken", ["broken"])
    bench.serve()
    partial = os.path.join(bench.machine.tmp, "vupdates-*", "1", "**", "broken.zip")

    def stored():
        found = glob.glob(partial, recursive=True)
        return os.path.getsize(found[0]) if found else 0

    def download(breaks):
        bench.empty(bench.machine.tmp)
        start = time.monotonic()
        process = subprocess.Popen([sys.executable, "-c", MEASURE, bench.tool("vesk-bench"),
                                    "download", app], env=bench.env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        mark = every * MIB
        while breaks and process.poll() is None:
            if stored() >= mark:
                bench.machine.break_web_connections()
                mark += every * MIB
            time.sleep(0.002)
        out, err = process.communicate()
        if process.returncode != 0:
            raise RuntimeError("the download failed: " + err.decode())
        return Measure(time.monotonic() - start, int(out.decode().split()[-1]) / 1024.0)

    return (lambda: download(True), lambda: download(False), "the same download unbroken")


@row("install of a {mib} MiB package: the event loop's longest stall")
def install_stall(bench):
    mib = bench.size(256, 32)
    bench.title_args = {"mib": mib}
    payload = bench.path("payloads", "stall")
    random_file(os.path.join(payload, "stall.dat"), mib * MIB)
    bench.publish("stall", payload)
    shutil.rmtree(payload)
    archive = os.path.join(bench.machine.packages, "stall", "2.0", "stall.zip")
    downloads = bench.path("stall-downloads")

    def stall(where):
        shutil.rmtree(os.path.join(bench.machine.home, ".Vesknet"), ignore_errors=True)
        bench.empty(downloads)
        shutil.copy(archive, downloads)
        _, lines = bench.run([bench.tool("vesk-bench"), where, downloads,
                              "http://localhost/stall.zip", "stall", "plugin"])
        return Measure(float(dict(line.split() for line in lines)["longest-stall"]))

    return (lambda: stall("install"), lambda: stall("install-blocking"),
            "the same install on the event loop's own thread")


@row("verification of a {mib} MiB package after its last byte")
def verification(bench):
    mib = bench.size(256, 32)
    bench.title_args = {"mib": mib}
    archive = bench.path("verify", "package.zip")
    random_file(archive, mib * MIB)
    keys = bench.path("verify", "keys")
    os.makedirs(keys)
    key = os.path.join(keys, "publisher.pub")
    secret = bench.path("verify", "publisher.key")
    subprocess.run(["minisign", "-G", "-W", "-p", key, "-s", secret], check=True,
                   stdout=subprocess.DEVNULL)
    comment = "vesk-package project=vesk name=core type=app version=2.0"
    subprocess.run(["minisign", "-S", "-s", secret, "-m", archive, "-t", comment], check=True,
                   stdout=subprocess.DEVNULL)

    def ours():
        measure, lines = bench.run([bench.tool("vesk-bench"), "verify", archive,
                                    archive + ".minisig", keys, comment])
        return Measure(float(dict(line.split() for line in lines)["after-last-byte"]),
                       measure.peak_mib)

    def minisign():
        measure, _ = bench.run(["minisign", "-V", "-q", "-p", key, "-m", archive])
        return measure

    return ours, minisign, "minisign -V on the same file"


# Last: once a project's packages are signed, its unsigned ones are refused.
def relayed_row(bench, name, curl_options):
    count = bench.size(20, 10)
    bench.title_args = {"count": count}
    bench.relay()
    return download_row(bench, name, count, MIB, "127.0.0.2", True, curl_options)


@row("download of {count} signed x 1 MiB over a 50 ms round trip", ratio=1.0)
def download_far_parallel(bench):
    return relayed_row(bench, "farp", ["-Z", "--parallel-max", "4"])


@row("download of {count} signed x 1 MiB over a 50 ms round trip", ratio=0.4)
def download_far(bench):
    return relayed_row(bench, "far", [])


def goals_met(goals, ratio, peak):
    """The goals of a row as text, and whether every one was met."""
    texts, met = [], True
    if goals["ratio"] is not None:
        texts.append("ratio <= %.1f" % goals["ratio"])
        met = met and ratio <= goals["ratio"]
    if goals["peak_mib"] is not None:
        texts.append("peak <= %d MiB" % goals["peak_mib"])
        met = met and peak is not None and peak <= goals["peak_mib"]
    if not texts:
        return "", True
    return "%s: %s" % (", ".join(texts), "met" if met else "MISSED"), met


def run_row(bench, title, function, rounds):
    bench.title_args = {}
    ours, reference, reference_name = function(bench)
    results = {"ours": [], "reference": []}
    for round_number in range(rounds):
        sides = [("ours", ours), ("reference", reference)]
        if round_number % 2:
            sides.reverse()
        for side, measure in sides:
            results[side].append(measure())
    return title.format(**bench.title_args), reference_name, results


def summary(measures):
    seconds = [m.seconds for m in measures]
    text = "%.3f s" % statistics.median(seconds)
    peaks = [m.peak_mib for m in measures if m.peak_mib is not None]
    return text, peaks, max(seconds) / max(min(seconds), 1e-9)


def machine():
    model = "unknown processor"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        memory = int(f.readline().split()[1]) / MIB
    return "%s, %d cores, %.0f GiB" % (model, os.cpu_count(), memory)


def table(lines):
    widths = [max(len(line[i]) for line in lines) for i in range(len(lines[0]))]
    return "\n".join("  ".join(cell.ljust(width) for cell, width in zip(line, widths)).rstrip()
                     for line in lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--quick", action="store_true",
                        help="fewer rounds and smaller sizes, for a first look")
    parser.add_argument("--rounds", type=int, help="rounds per row (default 5, quick 3)")
    parser.add_argument("rows", nargs="*", help="only the rows whose title contains one of these")
    args = parser.parse_args()
    rounds = args.rounds or (3 if args.quick else 5)
    work = tempfile.mkdtemp(prefix="vesk-bench-")
    bench = Bench(args.build, work, args.quick)
    lines = [("row", "ours (median)", "reference", "reference (median)", "ours/ref",
              "spread ours/ref", "goal")]
    missed = 0
    try:
        for title, function, goals in ROWS:
            if args.rows and not any(part in title or part in function.__name__
                                     for part in args.rows):
                continue
            name, reference_name, results = run_row(bench, title, function, rounds)
            ours_text, ours_peaks, ours_spread = summary(results["ours"])
            ref_text, ref_peaks, ref_spread = summary(results["reference"])
            peak = statistics.median(ours_peaks) if ours_peaks else None
            if ours_peaks and ref_peaks:
                ours_text += ", peak %.0f MiB" % peak
                ref_text += ", peak %.0f MiB" % statistics.median(ref_peaks)
            ratio = (statistics.median(m.seconds for m in results["ours"]) /
                     statistics.median(m.seconds for m in results["reference"]))
            goal, met = goals_met(goals, ratio, peak)
            missed += 0 if met else 1
            lines.append((name, ours_text, reference_name, ref_text, "%.2f" % ratio,
                          "%.2f / %.2f" % (ours_spread, ref_spread), goal))
            print(table(lines[-1:]), flush=True)
    finally:
        bench.close()
        shutil.rmtree(work, ignore_errors=True)
    print()
    print("%s, %s, %s, %d rounds per row%s" % (
        time.strftime("%Y-%m-%d"), machine(), platform.platform(terse=True), rounds,
        " (quick)" if args.quick else ""))
    print(table(lines))
    if missed:
        print("%d row(s) missed a goal" % missed)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
