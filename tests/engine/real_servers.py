#!/usr/bin/python3
"""The updater's downloads against servers that users meet and that we did not write.

Runs in a private network namespace (the CTest command arranges it): the update server, nginx
for the packages, and, for the proxy case, tinyproxy. The download is the engine's own, run by
vesk-bench as a run does it (update check, then every package).
"""

import argparse
import glob
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "demo"))

from demo_setup import noise  # noqa: E402
from vesk_harness import Machine, wait_for_port, write  # noqa: E402

CASES = {}


def case(function):
    CASES[function.__name__] = function
    return function


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def publish_core(machine, size, base_url="http://localhost/"):
    machine.install_client([("vesk", "core", "app", "1.0")])
    machine.publish("core", "app", "1.1", {"data.bin": noise(size)}, base_url=base_url)
    machine.start_update_server()
    with open(machine.package_path("core", "1.1"), "rb") as f:
        return f.read()


def kept(machine):
    return os.path.join(machine.work, "kept")


def download(machine, env=None):
    bench = os.path.join(machine.build, "tools", "vesk-bench")
    return subprocess.Popen([bench, "download", machine.app, kept(machine)],
                            env=env or machine.env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def downloaded(machine):
    with open(os.path.join(kept(machine), "core.zip"), "rb") as f:
        return f.read()


def partial_size(machine):
    """The size of the package being downloaded, in the run's own download directory."""
    found = glob.glob(os.path.join(machine.tmp, "vupdates-*", "1", "**", "core.zip"),
                      recursive=True)
    return os.path.getsize(found[0]) if found else 0


def finish(process):
    out, err = process.communicate(timeout=120)
    check(process.returncode == 0, "the download failed: %s" % err.decode())


def access_log(machine):
    with open(os.path.join(machine.logs, "nginx-access.log")) as f:
        return f.read()


@case
def nginx_breaks_the_connection(machine):
    """nginx's worker is killed in the middle of a slow download; the download resumes from
    where it stopped and completes with the package's exact bytes."""
    package = publish_core(machine, 3 * 1024 * 1024)
    machine.start_web_server(rate="1m", breakable=True)
    process = download(machine)
    deadline = time.time() + 60
    while partial_size(machine) <= 1024 * 1024:
        check(time.time() < deadline and process.poll() is None, "the download did not start")
        time.sleep(0.01)
    check(machine.break_web_connections() == 1, "no nginx worker to kill")
    finish(process)
    check(downloaded(machine) == package, "the downloaded package differs from the served one")
    log = access_log(machine)
    check('"GET /core/1.1/core.zip HTTP/1.1" 206 ' in log,
          "no range request was served: %s" % log)


@case
def through_a_proxy(machine):
    """http_proxy names tinyproxy: the package comes through it, and the update server, which
    speaks plain TCP, is reached directly. The package host has a name of its own (in this
    namespace's /etc/hosts): Qt never sends requests for localhost to a proxy."""
    # Kept in /tmp: some file systems may not be bind-mounted from inside a user namespace.
    with tempfile.NamedTemporaryFile("w", prefix="vesk-hosts-", delete=False) as hosts:
        hosts.write("127.0.0.1 localhost packages.test\n")
    subprocess.run(["mount", "--bind", hosts.name, "/etc/hosts"], check=True)
    os.unlink(hosts.name)
    package = publish_core(machine, 256 * 1024, "http://packages.test/")
    machine.start_web_server()
    conf = os.path.join(machine.work, "tinyproxy.conf")
    proxy_log = os.path.join(machine.logs, "tinyproxy.log")
    write(conf, "Port 8888\nListen 127.0.0.1\nTimeout 30\nLogFile \"%s\"\nLogLevel Info\n"
                "MaxClients 10\nAllow 127.0.0.1\n" % proxy_log)
    machine.spawn(["tinyproxy", "-d", "-c", conf], "tinyproxy.out")
    wait_for_port("127.0.0.1:8888")
    env = dict(machine.env, http_proxy="http://127.0.0.1:8888", no_proxy="")
    finish(download(machine, env))
    check(downloaded(machine) == package, "the downloaded package differs from the served one")
    with open(proxy_log) as f:
        log = f.read()
    check("GET http://packages.test:80/core/1.1/core.zip" in log or
          "packages.test/core/1.1/core.zip" in log,
          "the proxy did not carry the package: %s" % log)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    work = os.path.join(args.work, args.case)
    subprocess.run(["rm", "-rf", work], check=True)
    machine = Machine(args.build, work)
    try:
        CASES[args.case](machine)
    except Exception:
        for log in sorted(os.listdir(machine.logs)):
            print("--- " + log)
            with open(os.path.join(machine.logs, log), errors="replace") as f:
                print(f.read()[-3000:])
        raise
    finally:
        machine.close()
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
