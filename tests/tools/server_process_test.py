#!/usr/bin/python3
"""The real vesk-update-server as its operators run it: started by systemd socket activation on
port 443, stopped by SIGTERM with a query in flight, at its descriptor limit, its access log, and
the load driver against it. Run it in a private network namespace (port 443)."""
import argparse
import json
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time

QUERY = (b"<s><update><component project='vesk' name='core' type='app' version='1.0' />"
         b"<component project='vesk' name='gone' type='plugin' version='1.0' /></update></s>")
ENTRY = """<?xml version="1.0" encoding="UTF-8"?>
<update project="vesk" name="core" type="app">
    <version>1.1</version>
    <changelog>Faster start-up</changelog>
    <link>http://localhost/core.zip</link>
</update>
"""

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message)
    return condition


def wait_until(condition, timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


def connect(port, timeout=10.0):
    deadline = time.time() + timeout
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), 2)
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.02)


def read_all(connection, timeout=10.0):
    connection.settimeout(timeout)
    answer = b""
    try:
        while chunk := connection.recv(65536):
            answer += chunk
    except OSError:
        pass
    return answer


def ask(port, query=QUERY):
    with connect(port) as connection:
        connection.sendall(query)
        return read_all(connection)


def correct(answer):
    return (answer.startswith(b"<?xml") and b"<version>1.1</version>" in answer and
            b'name="gone" type="plugin"><noSuchComponent/>' in answer and
            answer.endswith(b"</updates>"))


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Server:
    def __init__(self, work, tools, name, args, prefix=(), limit_descriptors=None):
        self.log = os.path.join(work, name + ".log")
        self.access = os.path.join(work, name + "-access.log")
        self.errors = open(self.log, "w")

        def limit():
            if limit_descriptors:
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit_descriptors,) * 2)

        self.process = subprocess.Popen(
            [*prefix, os.path.join(tools, "vesk-update-server"),
             "--catalogue", os.path.join(work, "catalogue"), "--access-log", self.access, *args],
            stderr=self.errors, preexec_fn=limit)

    def notes(self):
        return open(self.log).read()

    def access_lines(self):
        return open(self.access).read().splitlines() if os.path.exists(self.access) else []

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(20)
        finally:
            self.errors.close()


def socket_activation(work, tools):
    server = Server(work, tools, "activated", [],
                    prefix=["systemd-socket-activate", "-l", "127.0.0.1:443"])
    try:
        answer = ask(443)
        check(correct(answer), "socket activation: answer %r" % answer)
        check("listening on 127.0.0.1:443" in server.notes(),
              "socket activation: the server did not take the passed socket:\n" + server.notes())
        check(wait_until(lambda: server.access_lines()), "no access log line")
        fields = dict(part.split("=", 1) for part in server.access_lines()[0].split()[1:])
        check(fields.get("status") == "answered" and fields.get("asked") == "2" and
              fields.get("updates") == "1" and fields.get("bytes") == str(len(answer)) and
              fields.get("peer", "").startswith("127.0.0.1:") and float(fields.get("ms", -1)) >= 0,
              "access log line: %r" % server.access_lines()[0])
    finally:
        check(server.stop() == 0, "the activated server did not stop cleanly")


def stop_with_query_in_flight(work, tools):
    server = Server(work, tools, "stopping", ["--listen", "127.0.0.1:4431"])
    check(wait_until(lambda: "listening" in server.notes()), "the server did not start")
    descriptors = len(os.listdir("/proc/%d/fd" % server.process.pid))
    slow = connect(4431)
    slow.sendall(QUERY[:40])
    check(wait_until(lambda: len(os.listdir("/proc/%d/fd" % server.process.pid)) > descriptors),
          "the server did not accept the connection")
    server.process.send_signal(signal.SIGTERM)
    check(wait_until(lambda: "stopping: 1 connections" in server.notes()),
          "SIGTERM not noted:\n" + server.notes())
    try:
        socket.create_connection(("127.0.0.1", 4431), 2).close()
        check(False, "a new connection was accepted after SIGTERM")
    except OSError:
        pass
    check(server.process.poll() is None, "the server ended with a query in flight")
    slow.sendall(QUERY[40:])
    check(correct(read_all(slow)), "the query in flight was not answered")
    slow.close()
    check(server.stop() == 0 and "stopped" in server.notes(),
          "no clean stop:\n" + server.notes())


def descriptor_limit(work, tools):
    """As under "ulimit -n 64": more idle clients than descriptors."""
    limit = 64
    server = Server(work, tools, "limited", ["--listen", "127.0.0.1:4432"],
                    limit_descriptors=limit)
    check(wait_until(lambda: "listening" in server.notes()), "the server did not start")
    check("at most 32 connections: the descriptor limit is 64" in server.notes(),
          "the connections are not kept below the descriptor limit:\n" + server.notes())
    idle = []
    for _ in range(limit + 20):
        idle.append(connect(4432))
        idle[-1].sendall(b"<s><update>")
    check(wait_until(lambda: "not accepting for now" in server.notes()),
          "the server never reached its connection limit:\n" + server.notes())
    before = cpu_seconds(server.process.pid)
    time.sleep(1.0)
    used = cpu_seconds(server.process.pid) - before
    check(used < 0.3, "at its connection limit the server used %.2f s of CPU in 1 s" % used)
    started = time.time()
    answer = ask(4432)
    check(correct(answer), "at the connection limit a client got %r" % answer)
    check(time.time() - started < 5, "the client waited %.1f s" % (time.time() - started))
    for connection in idle:
        connection.close()
    server.stop()


def load_driver(work, tools, loadgen):
    server = Server(work, tools, "loaded", ["--listen", "127.0.0.1:4433"])
    check(wait_until(lambda: "listening" in server.notes()), "the server did not start")
    expected = os.path.join(work, "expected")
    with open(expected, "wb") as f:
        f.write(ask(4433))
    queries = os.path.join(work, "queries")
    with open(queries, "wb") as f:
        f.write(QUERY + b"\n")
    run = subprocess.run([loadgen, "--connect", "127.0.0.1:4433", "--queries", queries,
                          "--expect", expected, "--clients", "8", "--requests", "400",
                          "--idle", "20", "--duration", "30", "--json"],
                         capture_output=True, text=True)
    report = json.loads(run.stdout) if run.returncode == 0 else {}
    check(report.get("answered") == 400 and report.get("failed") == 0 and
          report.get("idle_open_at_end") == 20 and report["latency_ms"]["p99"] > 0,
          "load driver: exit %d, %s %s" % (run.returncode, run.stdout, run.stderr))
    check(len([line for line in server.access_lines() if "status=answered" in line]) == 401,
          "the access log does not hold every query")
    with open(expected, "wb") as f:
        f.write(b"<updates/>")
    run = subprocess.run([loadgen, "--connect", "127.0.0.1:4433", "--expect", expected,
                          "--requests", "5", "--clients", "1"], capture_output=True, text=True)
    check(run.returncode == 1 and "failed" in run.stdout,
          "a wrong answer was not counted: %s" % run.stdout)
    run = subprocess.run([loadgen, "--connect", "192.0.2.1:443"], capture_output=True, text=True)
    check(run.returncode == 2 and "loopback" in run.stderr,
          "the load driver accepted another machine: %d %s" % (run.returncode, run.stderr))
    server.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tools", required=True)
    parser.add_argument("--loadgen", required=True)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        os.makedirs(os.path.join(work, "catalogue"))
        with open(os.path.join(work, "catalogue", "vesk_core_app-1.1.xml"), "w") as f:
            f.write(ENTRY)
        socket_activation(work, args.tools)
        stop_with_query_in_flight(work, args.tools)
        descriptor_limit(work, args.tools)
        load_driver(work, args.tools, args.loadgen)
    if failures:
        sys.exit(1)
    print("PASS: socket activation, clean stop, descriptor limit, access log, load driver")


if __name__ == "__main__":
    main()
