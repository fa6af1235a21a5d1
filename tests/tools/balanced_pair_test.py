#!/usr/bin/python3
"""Two update servers sharing one catalogue behind a load balancer on port 443, set up as the
README says on Debian: nginx's stream module with Debian's own nginx.conf and the README's
stream block in modules-enabled, or HAProxy with Debian's own haproxy.cfg and the README's
sections appended; the balancer sends the PROXY protocol and the servers believe it from the
balancer only. Clients keep querying while one server is killed: only queries caught by the
killed server at that moment may fail, every other one gets the right answer, and the access
logs name the clients, not the balancer. Run it in a private network and mount namespace
(port 443; the balancer's directories below /etc, /run and /var are private tmpfs copies)."""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

# The shared checks come from the test next to this one; no byte code in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_process_test import (ENTRY, QUERY, Server, ask, check, correct,  # noqa: E402
                                 failures, read_all, wait_until)

CLIENTS = 8
PORTS = (4441, 4442)
# The README's examples name two servers; here they are two local ports.
UPSTREAMS = {"10.0.0.11:443": "127.0.0.1:%d" % PORTS[0], "10.0.0.12:443": "127.0.0.1:%d" % PORTS[1]}


def readme_block(readme, first_line):
    """The indented block of the README that begins with first_line."""
    text = open(readme).read()
    start = text.index("\n    " + first_line + "\n") + 1
    lines = []
    for line in text[start:].splitlines():
        if line and not line.startswith("    "):
            break
        lines.append(line[4:])
    block = "\n".join(lines).strip() + "\n"
    for named, local in UPSTREAMS.items():
        check(named in block, "the README's block names no server %s" % named)
        block = block.replace(named, local)
    return block


def private(directory, copy=False):
    """Hides the machine's directory behind a tmpfs, empty or holding a copy of it."""
    saved = tempfile.mkdtemp()
    if copy:
        shutil.copytree(directory, saved, symlinks=True, dirs_exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", directory], check=True)
    shutil.copytree(saved, directory, symlinks=True, dirs_exist_ok=True)
    shutil.rmtree(saved)


def start_nginx(readme, work):
    private("/etc/nginx", copy=True)
    for directory in ("/var/log/nginx", "/var/lib/nginx", "/run"):
        private(directory)
    block = readme_block(readme, "stream {")
    # conf.d is read inside http: the block fails there, as the README says.
    with open("/etc/nginx/conf.d/vesk-update.conf", "w") as f:
        f.write(block)
    wrong = subprocess.run(["nginx", "-t"], capture_output=True, text=True)
    check(wrong.returncode != 0 and '"stream" directive is not allowed here' in wrong.stderr,
          "a stream block in conf.d: %s" % wrong.stderr)
    os.remove("/etc/nginx/conf.d/vesk-update.conf")
    with open("/etc/nginx/modules-enabled/60-vesk-update.conf", "w") as f:
        f.write(block)
    # Debian's nginx.conf as it is, but for its user: this namespace maps only root.
    conf = open("/etc/nginx/nginx.conf").read()
    check("user www-data;" in conf, "Debian's nginx.conf changed: " + conf[:200])
    with open("/etc/nginx/nginx.conf", "w") as f:
        f.write(conf.replace("user www-data;", "user root;"))
    test = subprocess.run(["nginx", "-t"], capture_output=True, text=True)
    check(test.returncode == 0, "nginx -t: " + test.stderr)
    return subprocess.Popen(["nginx", "-g", "daemon off; master_process off;"])


def start_haproxy(readme, work):
    private("/etc/haproxy", copy=True)
    private("/run")
    os.makedirs("/run/haproxy")
    block = readme_block(readme, "frontend vesk_update")
    with open("/etc/haproxy/haproxy.cfg", "a") as f:
        f.write("\n" + block)
    test = subprocess.run(["haproxy", "-c", "-f", "/etc/haproxy/haproxy.cfg"],
                          capture_output=True, text=True)
    check(test.returncode == 0 and "[WARNING]" not in test.stdout + test.stderr,
          "haproxy -c: " + test.stdout + test.stderr)
    # Debian's haproxy.cfg switches to the user haproxy, which this namespace does not map.
    conf = [line for line in open("/etc/haproxy/haproxy.cfg").read().splitlines()
            if line.split()[:1] not in (["user"], ["group"])]
    with open("/etc/haproxy/haproxy.cfg", "w") as f:
        f.write("\n".join(conf) + "\n")
    return subprocess.Popen(["haproxy", "-db", "-f", "/etc/haproxy/haproxy.cfg"],
                            stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "haproxy.log"), "w"))


def ask_from(source, port=443):
    """A query from another local address than the load driver's; empty when refused."""
    try:
        with socket.create_connection(("127.0.0.1", port), 5, source_address=(source, 0)) as c:
            c.sendall(QUERY)
            return read_all(c)
    except OSError:
        return b""


def answered(server):
    return len([line for line in server.access_lines() if "status=answered" in line])


def drive(loadgen, work, *args):
    return subprocess.Popen([loadgen, "--connect", "127.0.0.1:443", "--queries",
                             os.path.join(work, "queries"), "--expect",
                             os.path.join(work, "expected"), "--clients", str(CLIENTS),
                             "--json", *args], stdout=subprocess.PIPE, text=True)


def report(process):
    out = process.communicate(timeout=120)[0]
    try:
        return json.loads(out)
    except ValueError:
        check(False, "the load driver said %r" % out)
        return {"answered": 0, "failed": -1, "failures": []}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tools", required=True)
    parser.add_argument("--loadgen", required=True)
    parser.add_argument("--readme", required=True)
    parser.add_argument("--balancer", choices=("nginx", "haproxy"), required=True)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        os.makedirs(os.path.join(work, "catalogue"))
        with open(os.path.join(work, "catalogue", "vesk_core_app-1.1.xml"), "w") as f:
            f.write(ENTRY)
        with open(os.path.join(work, "queries"), "wb") as f:
            f.write(QUERY + b"\n")
        first, second = (Server(work, args.tools, "server-%d" % port,
                                ["--listen", "127.0.0.1:%d" % port,
                                 "--proxy-from", "127.0.0.1/32"]) for port in PORTS)
        start = start_nginx if args.balancer == "nginx" else start_haproxy
        balancer = start(args.readme, work)
        try:
            check(wait_until(lambda: all("listening" in s.notes() for s in (first, second))),
                  "the servers did not start")
            check(wait_until(lambda: correct(ask_from("127.0.0.9"))),
                  "no answer through %s" % args.balancer)
            with open(os.path.join(work, "expected"), "wb") as f:
                f.write(ask_from("127.0.0.9"))
            check(wait_until(lambda: any(" peer=127.0.0.9:" in line and
                                         " via=127.0.0.1:" in line
                                         for s in (first, second) for line in s.access_lines())),
                  "the servers do not name the client: %r"
                  % (first.access_lines() + second.access_lines()))
            # Straight to a server, the PROXY header is missing: refused.
            check(ask(PORTS[0]) == b"", "a server answered without the balancer's header")

            both = report(drive(args.loadgen, work, "--requests", "400"))
            check(both["answered"] == 400 and both["failed"] == 0,
                  "with both servers: %r" % both)
            check(answered(first) > 50 and answered(second) > 50,
                  "%s did not share the load: %d and %d"
                  % (args.balancer, answered(first), answered(second)))

            during = drive(args.loadgen, work, "--duration", "3", "--requests", "1000000")
            check(wait_until(lambda: answered(first) > 400, 10), "no load on the first server")
            first.process.send_signal(signal.SIGKILL)
            first.process.wait()
            killed_at = answered(second)
            result = report(during)
            # Each client may lose the query in flight on the killed server, and one more that
            # the balancer handed to it while it was dying (already connected, so not retried).
            check(result["failed"] <= 2 * CLIENTS,
                  "%d queries failed around the kill: %r" % (result["failed"], result))
            check(all("incomplete answer" in f or "receive" in f for f in result["failures"]),
                  "wrong answers around the kill: %r" % result["failures"])
            check(answered(second) > killed_at + 100,
                  "the second server took over %d queries" % (answered(second) - killed_at))

            after = report(drive(args.loadgen, work, "--requests", "300"))
            check(after["answered"] == 300 and after["failed"] == 0,
                  "after the kill: %r" % after)
        finally:
            balancer.send_signal(signal.SIGQUIT if args.balancer == "nginx" else signal.SIGTERM)
            balancer.wait(20)
            second.stop()
            first.stop()
    if failures:
        sys.exit(1)
    print("PASS: the pair behind %s kept answering while one server was killed, and named "
          "the clients" % args.balancer)


if __name__ == "__main__":
    main()
