#!/usr/bin/python3
"""Two update servers sharing one catalogue behind nginx's stream module on port 443, as the
README's deployment has them. Clients keep querying through nginx while one server is killed:
only queries caught by the killed server at that moment may fail, every other one gets the
right answer. Run it in a private network namespace (port 443)."""
import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

# The shared checks come from the test next to this one; no byte code in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_process_test import (ENTRY, QUERY, Server, ask, check, correct,  # noqa: E402
                                 failures, wait_until)

CLIENTS = 8
NGINX_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"


def nginx_config(work, ports):
    servers = "".join("        server 127.0.0.1:%d max_fails=1 fail_timeout=10s;\n" % port
                      for port in ports)
    return f"""
load_module {NGINX_MODULE};
daemon off;
master_process off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 1024; }}
stream {{
    upstream update_servers {{
{servers}    }}
    server {{
        listen 127.0.0.1:443 backlog=4096;
        proxy_pass update_servers;
        proxy_connect_timeout 1s;
        proxy_next_upstream on;
    }}
}}
"""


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
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        os.makedirs(os.path.join(work, "catalogue"))
        with open(os.path.join(work, "catalogue", "vesk_core_app-1.1.xml"), "w") as f:
            f.write(ENTRY)
        with open(os.path.join(work, "queries"), "wb") as f:
            f.write(QUERY + b"\n")
        ports = (4441, 4442)
        first, second = (Server(work, args.tools, "server-%d" % port,
                                ["--listen", "127.0.0.1:%d" % port]) for port in ports)
        with open(os.path.join(work, "nginx.conf"), "w") as f:
            f.write(nginx_config(work, ports))
        nginx = subprocess.Popen(["nginx", "-p", work, "-c", os.path.join(work, "nginx.conf")])
        try:
            check(wait_until(lambda: all("listening" in s.notes() for s in (first, second))),
                  "the servers did not start")
            answer = ask(443)
            check(correct(answer), "through nginx: %r" % answer)
            with open(os.path.join(work, "expected"), "wb") as f:
                f.write(answer)

            both = report(drive(args.loadgen, work, "--requests", "400"))
            check(both["answered"] == 400 and both["failed"] == 0,
                  "with both servers: %r" % both)
            check(answered(first) > 50 and answered(second) > 50,
                  "nginx did not share the load: %d and %d" % (answered(first), answered(second)))

            during = drive(args.loadgen, work, "--duration", "3", "--requests", "1000000")
            check(wait_until(lambda: answered(first) > 400, 10), "no load on the first server")
            first.process.send_signal(signal.SIGKILL)
            first.process.wait()
            killed_at = answered(second)
            result = report(during)
            # Each client may lose the query in flight on the killed server, and one more that
            # nginx handed to it while it was dying (already connected, so not retried).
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
            nginx.send_signal(signal.SIGQUIT)
            nginx.wait(20)
            second.stop()
            first.stop()
    if failures:
        sys.exit(1)
    print("PASS: the pair behind nginx kept answering while one server was killed")


if __name__ == "__main__":
    main()
