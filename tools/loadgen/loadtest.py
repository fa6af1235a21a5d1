#!/usr/bin/python3
"""Measures vesk-update-server under load, as the README's figures were measured.

A catalogue of --components entries (one application, the rest plug-ins, as vesk-mkpackage
writes them) and a set of query documents as clients print them (the application and a few
plug-ins each, some up to date, some with an update, now and then an unknown plug-in). The
server runs pinned to one core, the load driver on another. Two runs: --clients concurrent
clients; then the same with --idle connections held open by a slow client. Reports queries per
second, latency percentiles, the server's CPU use and its peak memory, against the goals.
With --rollout-metrics, instead: the cost of staged rollout and metrics, two servers on a
catalogue of two releases per component, one plain, the other with metrics on (and scraped every
second) and a rollout share on the newer half of the entries, loaded in turn.
Run it in a private network namespace (scripts/loadtest does)."""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

GOAL_RATE = 20000
GOAL_P99_MS = 10.0
GOAL_IDLE_DROP = 0.10
GOAL_MEMORY_MIB = 100
GOAL_ROLLOUT_METRICS_COST = 0.05

ENTRY = """<?xml version="1.0" encoding="UTF-8"?>
<update project="vesk" name="{name}" type="{type}">
    <version>{version}</version>
    <description>{description}</description>
    <copyrights>Copyright 2026 Vesk</copyrights>
    <author>Vesk developers</author>
    <webpage>https://vesk.example/</webpage>
    <email>support@vesk.example</email>
    <changelog>{changelog}</changelog>
    <link>http://packages.example/updates/{name}-{version}.zip</link>
    <critical>false</critical>
    <timestamp>1765000000</timestamp>
</update>
"""


def component(index):
    return ("core", "app") if index == 0 else ("plugin%04d" % index, "plugin")


def write_entry(directory, name, kind, version, changelog, rollout=None):
    text = ENTRY.format(name=name, type=kind, version=version, description="Vesk " + name,
                        changelog=changelog)
    if rollout is not None:
        text = text.replace("</update>", "    <rollout>%d</rollout>\n</update>" % rollout)
    with open(os.path.join(directory, "vesk_%s_%s-%s.xml" % (name, kind, version)), "w") as f:
        f.write(text)


def make_catalogue(directory, count, rng, shared=None):
    """One entry per component; with shared, a directory that gets the same entries and, for
    each, the release before it, the newer one with a rollout share."""
    versions = {}
    for index in range(count):
        name, kind = component(index)
        version = "%d.%d.%d" % (rng.randint(1, 3), rng.randint(0, 20), rng.randint(0, 9))
        versions[(name, kind)] = version
        changelog = " ".join(["Fixes and faster start-up &amp; lower memory use."] *
                             rng.randint(1, 6))
        write_entry(directory, name, kind, version, changelog)
        if shared:
            write_entry(directory, name, kind, older(version), changelog)
            write_entry(shared, name, kind, older(version), changelog)
            write_entry(shared, name, kind, version, changelog, rollout=rng.randint(10, 90))
    return versions


def older(version):
    major, minor, patch = (int(part) for part in version.split("."))
    return "%d.%d.%d" % (major - 1, minor, patch) if major > 1 else "0.%d.%d" % (minor, patch)


def make_queries(path, versions, count, rng):
    plugins = [key for key in versions if key[1] == "plugin"]
    with open(path, "w") as f:
        for number in range(count):
            installed = {("core", "app"): versions[("core", "app")]}
            for key in rng.sample(plugins, rng.randint(1, 8)):
                installed[key] = versions[key] if rng.random() < 0.7 else older(versions[key])
            if number % 10 == 0:
                installed[("retired%d" % number, "plugin")] = "1.0"
            # Ascending component id, as the client prints them.
            ordered = sorted(installed.items(), key=lambda item: "vesk" + item[0][0] + item[0][1])
            f.write("<s><update>" + "".join(
                "<component project='vesk' name='%s' type='%s' version='%s' />" % (n, t, v)
                for (n, t), v in ordered) + "</update></s>\n")


def memory_kib(pid, field):
    for line in open("/proc/%d/status" % pid):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def core_times(core):
    for line in open("/proc/stat"):
        if line.startswith("cpu%d " % core):
            values = [int(v) for v in line.split()[1:]]
            return sum(values), values[3] + values[4]
    return 0, 0


def server_times(access_log):
    """The server's own time per answered query, from accept to the last byte written, as its
    access log says: milliseconds, sorted."""
    times = []
    for entry in open(access_log):
        if " status=answered " in entry:
            times.append(float(entry.rsplit(" ms=", 1)[1].split()[0]))
    return sorted(times)


def drive(args, queries, seconds, idle=0, port=4430):
    command = ["taskset", "-c", str(args.driver_core),
               os.path.join(args.build, "tools", "vesk-loadgen"), "--connect",
               "127.0.0.1:%d" % port,
               "--queries", queries, "--clients", str(args.clients), "--duration", str(seconds),
               "--requests", "10000000", "--idle", str(idle), "--json"]
    run = subprocess.run(command, capture_output=True, text=True)
    if run.returncode not in (0, 1) or not run.stdout:
        sys.exit("load driver failed: " + run.stderr)
    return json.loads(run.stdout)


def measure(args, server, queries, idle, port=4430):
    """Also the share of a core the server used, and how busy each of the two cores was
    (softirq work of the loopback network is charged to the core, not to a process)."""
    before = cpu_seconds(server.pid)
    cores = [core_times(args.server_core), core_times(args.driver_core)]
    report = drive(args, queries, args.seconds, idle, port)
    report["server_cpu"] = (cpu_seconds(server.pid) - before) / max(report["seconds"], 1e-9)
    for key, core, (total, idle_time) in zip(("server_core_busy", "driver_core_busy"),
                                             (args.server_core, args.driver_core), cores):
        total_after, idle_after = core_times(core)
        report[key] = 1 - (idle_after - idle_time) / max(total_after - total, 1)
    return report


def median(reports):
    """The run with the median rate."""
    return sorted(reports, key=lambda r: r["queries_per_second"])[len(reports) // 2]


def disturbed(report):
    """Work of other processes on the server's core, beyond what the server itself used."""
    return report["server_core_busy"] - report["server_cpu"] > 0.15


def line(title, report):
    latency = report["latency_ms"]
    return ("%-36s %6.0f q/s  p50 %5.2f ms  p99 %5.2f ms  p99.9 %5.2f ms  server %3.0f %%  "
            "cores %3.0f %% %3.0f %%  failed %d"
            % (title, report["queries_per_second"], latency["p50"], latency["p99"],
               latency["p999"], 100 * report["server_cpu"], 100 * report["server_core_busy"],
               100 * report["driver_core_busy"], report["failed"]))


def start_server(args, work, name, port, catalogue, extra=()):
    errors = open(os.path.join(work, name + ".log"), "w")
    server = subprocess.Popen(
        ["taskset", "-c", str(args.server_core),
         os.path.join(args.build, "tools", "vesk-update-server"), "--listen",
         "127.0.0.1:%d" % port, "--catalogue", catalogue,
         "--access-log", os.path.join(work, name + "-access.log"), *extra], stderr=errors)
    deadline = time.time() + 30
    while "listening" not in open(errors.name).read():
        if time.time() > deadline or server.poll() is not None:
            sys.exit("the server did not start:\n" + open(errors.name).read())
        time.sleep(0.05)
    return server


class Scraper(threading.Thread):
    """Prometheus' part: the metrics fetched once a second."""

    def __init__(self, url):
        super().__init__(daemon=True)
        self.url = url
        self.scrapes = 0
        self.done = threading.Event()

    def run(self):
        while not self.done.wait(1.0):
            with urllib.request.urlopen(self.url, timeout=10) as response:
                response.read()
            self.scrapes += 1


def compare_rollout_and_metrics(args, rng):
    with tempfile.TemporaryDirectory() as work:
        plain_catalogue = os.path.join(work, "catalogue")
        rollout_catalogue = os.path.join(work, "rollout-catalogue")
        os.makedirs(plain_catalogue)
        os.makedirs(rollout_catalogue)
        versions = make_catalogue(plain_catalogue, args.components, rng, rollout_catalogue)
        queries = os.path.join(work, "queries")
        make_queries(queries, versions, 1000, rng)
        plain = start_server(args, work, "plain", 4430, plain_catalogue)
        measured = start_server(args, work, "measured", 4431, rollout_catalogue,
                                ["--metrics-listen", "127.0.0.1:9464"])
        scraper = Scraper("http://127.0.0.1:9464/metrics")
        scraper.start()
        try:
            drive(args, queries, 1, port=4430)
            drive(args, queries, 1, port=4431)
            rounds = []
            for number in range(args.rounds):
                rounds.append((measure(args, plain, queries, 0, 4430),
                               measure(args, measured, queries, 0, 4431)))
                for title, report in zip(("plain", "rollout+metrics"), rounds[-1]):
                    print("round %d %-15s %s" % (number + 1, title, line("", report).strip()))
        finally:
            scraper.done.set()
            for server in (plain, measured):
                server.terminate()
                server.wait(30)
        served = [server_times(os.path.join(work, name + "-access.log"))
                  for name in ("plain", "measured")]
    without = median([r[0] for r in rounds])
    with_both = median([r[1] for r in rounds])
    # Each round's pair ran back to back, under the same load from elsewhere: the median of the
    # pairs' ratios weighs the difference, the medians of each side only show the level.
    rates = sorted(r[1]["queries_per_second"] / r[0]["queries_per_second"] for r in rounds)
    rate_cost = 1 - rates[len(rates) // 2]
    p99s = sorted(r[1]["latency_ms"]["p99"] / r[0]["latency_ms"]["p99"] for r in rounds)
    p99_cost = p99s[len(p99s) // 2] - 1
    print("catalogue %d components of two releases each; %d concurrent clients, %.0f s a run; "
          "metrics scraped %d times" % (args.components, args.clients, args.seconds,
                                        scraper.scrapes))
    print("medians of %d rounds:" % args.rounds)
    print(line("without", without))
    print(line("rollout shares and metrics", with_both))
    for title, times in (("without", served[0]), ("with them", served[1])):
        print("server's own time per query %-10s p50 %.3f ms, p99 %.3f ms"
              % (title, times[len(times) // 2], times[int(len(times) * 0.99)]))
    goals = [
        ("rate with them at most %.0f %% lower (median of the rounds' ratios: %+.1f %%)"
         % (100 * GOAL_ROLLOUT_METRICS_COST, -100 * rate_cost),
         rate_cost <= GOAL_ROLLOUT_METRICS_COST),
        ("p99 with them at most %.0f %% higher (median of the rounds' ratios: %+.1f %%)"
         % (100 * GOAL_ROLLOUT_METRICS_COST, 100 * p99_cost), p99_cost <= GOAL_ROLLOUT_METRICS_COST),
        ("no failed query", without["failed"] == 0 and with_both["failed"] == 0),
    ]
    for goal, met in goals:
        print("%-72s %s" % (goal, "met" if met else "MISSED"))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"without": without, "with": with_both, "rounds": rounds}, f, indent=1)
    return 0 if all(met for _, met in goals) else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--components", type=int, default=1000)
    parser.add_argument("--clients", type=int, default=200)
    parser.add_argument("--idle", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=10, help="length of one run")
    parser.add_argument("--rounds", type=int, default=3,
                        help="pairs of runs, without and with idle connections; the medians count")
    parser.add_argument("--server-core", type=int, default=0)
    parser.add_argument("--driver-core", type=int, default=1)
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--rollout-metrics", action="store_true",
                        help="measure what rollout shares and metrics cost instead")
    args = parser.parse_args()
    rng = random.Random(2026)
    if args.rollout_metrics:
        return compare_rollout_and_metrics(args, rng)

    with tempfile.TemporaryDirectory() as work:
        catalogue = os.path.join(work, "catalogue")
        os.makedirs(catalogue)
        versions = make_catalogue(catalogue, args.components, rng)
        queries = os.path.join(work, "queries")
        make_queries(queries, versions, 1000, rng)
        errors = open(os.path.join(work, "server.log"), "w")
        server = subprocess.Popen(
            ["taskset", "-c", str(args.server_core),
             os.path.join(args.build, "tools", "vesk-update-server"), "--listen",
             "127.0.0.1:4430", "--catalogue", catalogue,
             "--access-log", os.path.join(work, "access.log")], stderr=errors)
        try:
            deadline = time.time() + 30
            while "listening" not in open(errors.name).read():
                if time.time() > deadline or server.poll() is not None:
                    sys.exit("the server did not start:\n" + open(errors.name).read())
                time.sleep(0.05)
            drive(args, queries, 1)  # warm-up
            # Rounds alternate the two runs, so that other work on the machine weighs on both.
            rounds = []
            for number in range(args.rounds):
                rounds.append((measure(args, server, queries, 0),
                               measure(args, server, queries, args.idle)))
                for title, report in zip(("plain", "idle"), rounds[-1]):
                    print("round %d %-5s %s" % (number + 1, title, line("", report).strip()))
            plain = median([r[0] for r in rounds])
            idle = median([r[1] for r in rounds])
            peak = memory_kib(server.pid, "VmHWM") / 1024
        finally:
            server.terminate()
            server.wait(30)
        served = server_times(os.path.join(work, "access.log"))

    drop = 1 - idle["queries_per_second"] / plain["queries_per_second"]
    print("catalogue %d components, %d concurrent clients, %.0f s a run, server on core %d, "
          "driver on core %d" % (args.components, args.clients, args.seconds, args.server_core,
                                 args.driver_core))
    print("medians of %d rounds:" % args.rounds)
    print(line("%d clients" % args.clients, plain))
    print(line("%d clients + %d idle connections" % (args.clients, args.idle), idle))
    if disturbed(plain) or disturbed(idle):
        print("WARNING: other processes used the server's core during the runs; the figures "
              "are lower than the server's own")
    print("server: share of a core used by the process; cores: busy share of the server's and "
          "the driver's core")
    print("server peak memory (VmHWM) %.1f MiB" % peak)
    server_ms = {"p50": served[len(served) // 2], "p99": served[int(len(served) * 0.99)]}
    print("server's own time per query (access log, %d queries): p50 %.3f ms, p99 %.3f ms, "
          "max %.3f ms" % (len(served), server_ms["p50"], server_ms["p99"], served[-1]))
    goals = [
        ("rate >= %d q/s" % GOAL_RATE, plain["queries_per_second"] >= GOAL_RATE),
        ("p99 <= %.0f ms" % GOAL_P99_MS, plain["latency_ms"]["p99"] <= GOAL_P99_MS),
        ("rate drop with idle connections <= %.0f %% (%.1f %%)" % (100 * GOAL_IDLE_DROP,
                                                                 100 * drop),
         drop <= GOAL_IDLE_DROP),
        ("p99 with idle connections <= %.0f ms" % GOAL_P99_MS,
         idle["latency_ms"]["p99"] <= GOAL_P99_MS),
        ("memory <= %d MiB" % GOAL_MEMORY_MIB, peak <= GOAL_MEMORY_MIB),
        ("no failed query", plain["failed"] == 0 and idle["failed"] == 0),
    ]
    for goal, met in goals:
        print("%-50s %s" % (goal, "met" if met else "MISSED"))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"plain": plain, "idle": idle, "rounds": rounds, "peak_mib": peak,
                       "server_ms": server_ms}, f, indent=1)
    return 0 if all(met for _, met in goals) else 1


if __name__ == "__main__":
    sys.exit(main())
