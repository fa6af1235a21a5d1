"""What the Python tests share: checks, waits for conditions, and the registry of named
scenarios with the command line that runs one of them.

A check records a failure and lets the test go on, so that one run names every fault; the test
ends with finish(). require() is for a condition the rest of the test depends on: it ends the
test at once.
"""

import argparse
import os
import socket
import subprocess
import sys
import time

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message)
    return condition


def require(condition, message):
    if not check(condition, message):
        raise AssertionError(message)


def equal(actual, expected, what):
    require(actual == expected, "%s: expected %r, got %r" % (what, expected, actual))


def finish(summary=None):
    """Exits with status 1 when a check failed; otherwise prints the summary, if any."""
    if failures:
        sys.exit(1)
    if summary:
        print(summary)


def wait_until(condition, timeout=10.0):
    """True as soon as condition() holds, false when it still does not after timeout seconds."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


def wait_for(probe, timeout, what):
    """The first true value of probe() (an exception counts as none yet); fails after timeout."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            found = probe()
        except Exception:
            found = None
        if found:
            return found
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def wait_for_port(listen, timeout=10):
    host, port = listen.rsplit(":", 1)
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection((host, int(port)), 0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on " + listen)


def wait_exit(process, timeout=30, what="the updater"):
    try:
        return process.wait(timeout)
    except Exception:
        raise AssertionError("%s did not end" % what)


SCENARIOS = {}


def scenario(function):
    """Registers a scenario under its function's name, for run_scenario()."""
    SCENARIOS[function.__name__] = function
    return function


def run_scenario(description, on_failure=None):
    """Runs the scenario named on the command line on a fresh machine in --work/<name>.

    on_failure(machine, work) reports what the machine left before it is taken down."""
    from vesk_harness import Machine

    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    args = parser.parse_args()
    work = os.path.join(args.work, args.scenario)
    subprocess.run(["rm", "-rf", work], check=True)
    machine = Machine(args.build, work)
    try:
        SCENARIOS[args.scenario](machine)
    except Exception:
        if on_failure:
            on_failure(machine, work)
        raise
    finally:
        machine.close()
    finish("1 passed, 0 failed")
    return 0
