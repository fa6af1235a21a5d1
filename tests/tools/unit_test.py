#!/usr/bin/python3
"""The shipped service unit is hardened, and the hardening fits the server: systemd-analyze rates
the unit 2.x or better, and every system call that the server makes under load (strace -f -c),
through start, queries direct and through a balancer, metrics scrapes, a catalogue reload,
readiness, a log rotation and the stop, is one that the unit's SystemCallFilter= allows (the
groups as systemd-analyze syscall-filter lists them). No systemd runs here; run it in a private
network namespace (fixed ports)."""
import argparse
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import urllib.request

# The shared checks come from the test next to this one; no byte code in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_process_test import (ENTRY, QUERY, check, correct, failures, read_all,  # noqa: E402
                                 wait_until)

WORST_RATING = 2.9


def service_unit(source, bindir, work):
    text = open(os.path.join(source, "vesk-update-server.service.in")).read()
    path = os.path.join(work, "vesk-update-server.service")
    with open(path, "w") as f:
        f.write(text.replace("@VESK_BINDIR@", bindir))
    return path


def check_rating(unit):
    run = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--no-pager", unit],
                         capture_output=True, text=True)
    found = re.search(r"Overall exposure level for vesk-update-server.service: ([0-9.]+)",
                      run.stdout)
    check(found and float(found.group(1)) <= WORST_RATING,
          "systemd-analyze security rates the unit %s:\n%s"
          % (found.group(1) if found else "?", run.stdout + run.stderr))
    return found.group(1) if found else "?"


def syscall_groups():
    """Every group of systemd-analyze syscall-filter, with its calls and nested groups."""
    listing = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager"],
                             capture_output=True, text=True, check=True).stdout
    groups, current = {}, None
    for line in listing.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), set())
        elif line.startswith("#"):
            current = None  # the calls that no group holds
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.add(line.strip())
    return groups


def expand(names, groups):
    calls = set()
    for name in names:
        if name.startswith("@"):
            calls |= expand(groups[name], groups)
        else:
            calls.add(name)
    return calls


def allowed_calls(unit):
    """What the unit's filter lets through: systemd adds @default to an allow list, and each
    ~ line takes its calls away."""
    groups = syscall_groups()
    allowed, denied = {"@default"}, set()
    for line in open(unit):
        if line.startswith("SystemCallFilter="):
            items = line.split("=", 1)[1].split()
            if items and items[0].startswith("~"):
                denied |= {items[0][1:], *items[1:]}
            else:
                allowed |= set(items)
    return expand(allowed, groups) - expand(denied, groups)


def traced_server(tracer, server):
    """The server strace runs, once it runs: strace also forks children of its own that probe
    the kernel."""
    try:
        children = open("/proc/%d/task/%d/children" % (tracer, tracer)).read().split()
        return [int(c) for c in children if os.readlink("/proc/%s/exe" % c) == server]
    except OSError:
        return []


def proxied(client):
    return ("PROXY TCP4 %s 127.0.0.1 40000 443\r\n" % client).encode() + QUERY


def exercise(work, tools, loadgen):
    """The server's every path under strace: the counts it wrote."""
    counts = os.path.join(work, "syscalls")
    catalogue = os.path.join(work, "catalogue")
    access = os.path.join(work, "access.log")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(os.path.join(work, "notify"))
    notify.settimeout(20)
    errors = open(os.path.join(work, "server.log"), "w")
    executable = os.path.join(tools, "vesk-update-server")
    tracer = subprocess.Popen(
        ["strace", "-f", "-c", "-o", counts, executable,
         "--listen", "127.0.0.1:4444", "--metrics-listen", "127.0.0.1:9465",
         "--proxy-from", "127.0.0.2/32", "--catalogue", catalogue, "--access-log", access],
        stdout=subprocess.DEVNULL, stderr=errors,
        env=dict(os.environ, NOTIFY_SOCKET=os.path.join(work, "notify")))
    # Signals go to the server itself: strace would take them for itself and let it run on.
    traced = []
    try:
        check(b"READY=1" in notify.recv(4096), "no readiness")
        check(wait_until(lambda: traced.extend(traced_server(tracer.pid, executable)) or traced),
              "strace started no server")
        run = subprocess.run([loadgen, "--connect", "127.0.0.1:4444", "--clients", "16",
                              "--idle", "50", "--duration", "2", "--requests", "20000",
                              "--json"], capture_output=True, text=True)
        check(run.returncode == 0 and json.loads(run.stdout)["failed"] == 0,
              "load: " + run.stdout + run.stderr)
        with socket.create_connection(("127.0.0.1", 4444), 5,
                                      source_address=("127.0.0.2", 0)) as balancer:
            balancer.sendall(proxied("203.0.113.7"))
            check(correct(read_all(balancer)), "no answer through the balancer")
        with urllib.request.urlopen("http://127.0.0.1:9465/metrics", timeout=10) as response:
            check(b"vesk_update_server_queries_total" in response.read(), "no metrics")
        with open(os.path.join(catalogue, ".next"), "w") as f:
            f.write(ENTRY.replace("1.1", "1.2"))
        os.rename(os.path.join(catalogue, ".next"), os.path.join(catalogue, "vesk_core-1.2.xml"))
        check(wait_until(lambda: "catalogue: 1 components" in open(errors.name).read() and
                         open(errors.name).read().count("catalogue: 1 components") >= 2),
              "no reload")
        os.rename(access, access + ".1")
        os.kill(traced[0], signal.SIGHUP)
        check(wait_until(lambda: os.path.exists(access)), "no reopening")
        with socket.create_connection(("127.0.0.1", 4444), 5) as client:
            client.sendall(QUERY)
            check(b"<version>1.2</version>" in read_all(client), "the reload was not served")
    finally:
        notify.close()
        for pid in traced or traced_server(tracer.pid, executable):
            os.kill(pid, signal.SIGTERM)
        try:
            tracer.wait(30)
        except subprocess.TimeoutExpired:
            check(False, "the server did not stop")
            for pid in traced:
                os.kill(pid, signal.SIGKILL)
            tracer.kill()
        errors.close()
    return counts


def calls_made(counts):
    made = set()
    for line in open(counts):
        fields = line.split()
        # Rows of numbers ending in the call's name; the header and the total are no calls.
        if len(fields) >= 5 and re.fullmatch(r"[0-9.]+", fields[0]) and fields[-1] != "total":
            made.add(fields[-1])
    return made


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tools", required=True)
    parser.add_argument("--loadgen", required=True)
    parser.add_argument("--units", required=True)
    args = parser.parse_args()
    args.tools = os.path.abspath(args.tools)
    with tempfile.TemporaryDirectory() as work:
        unit = service_unit(args.units, args.tools, work)
        rating = check_rating(unit)
        os.makedirs(os.path.join(work, "catalogue"))
        with open(os.path.join(work, "catalogue", "vesk_core-1.1.xml"), "w") as f:
            f.write(ENTRY)
        made = calls_made(exercise(work, args.tools, args.loadgen))
        allowed = allowed_calls(unit)
        check(len(made) > 30 and {"epoll_wait", "accept4", "inotify_add_watch", "sendto"} <= made,
              "strace saw too little: %r" % sorted(made))
        check(made <= allowed, "system calls the unit's filter refuses: %r"
              % sorted(made - allowed))
    if failures:
        sys.exit(1)
    print("PASS: the unit rates %s; the server's %d system calls under load are all allowed"
          % (rating, len(made)))


if __name__ == "__main__":
    main()
