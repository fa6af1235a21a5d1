#!/usr/bin/python3
"""The real vesk-update-server as its operators run it: started by systemd socket activation on
port 443 (also dual-stack, as the socket unit makes it), telling systemd when it is ready,
refusing to start without a readable catalogue, stopped by SIGTERM with a query in flight, at its
descriptor limit, its access log reopened by SIGHUP under load, its metrics, and the load driver
against it. Run it in a private network namespace (port 443)."""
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
import urllib.request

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


def dual_stack_activation(work, tools):
    """The socket unit's ListenStream=443 is a dual-stack socket: IPv4 clients stay IPv4."""
    server = Server(work, tools, "dual-stack", [],
                    prefix=["systemd-socket-activate", "-l", "443"])
    try:
        check(correct(ask(443)), "dual-stack socket: no answer")
        check(wait_until(lambda: server.access_lines()), "no access log line")
        check(server.access_lines()[0].split()[1].startswith("peer=127.0.0.1:"),
              "an IPv4 client of a dual-stack socket is logged as %r" % server.access_lines()[0])
        check("listening on [::]:443" in server.notes(),
              "the socket was not dual-stack:\n" + server.notes())
    finally:
        check(server.stop() == 0, "the dual-stack server did not stop cleanly")


def ready_notification(work, tools):
    """Type=notify: READY=1 on $NOTIFY_SOCKET once the catalogue is read, and then it answers."""
    path = os.path.join(work, "notify")
    receiver = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    receiver.bind(path)
    receiver.settimeout(10)
    os.environ["NOTIFY_SOCKET"] = path
    try:
        server = Server(work, tools, "notifying", ["--listen", "127.0.0.1:4435"])
    finally:
        del os.environ["NOTIFY_SOCKET"]
    try:
        message = receiver.recv(4096).decode()
        check("READY=1" in message.split("\n"), "systemd was told %r" % message)
        check("catalogue: 1 components" in server.notes(),
              "ready before the catalogue was read:\n" + server.notes())
        check(correct(ask(4435)), "no answer once ready")
    except OSError as error:
        check(False, "systemd was told nothing: %s\n%s" % (error, server.notes()))
    finally:
        receiver.close()
        server.stop()


def start_without_catalogue(work, tools):
    """A catalogue that cannot be read at start ends the server with its reason, never a server
    that answers noSuchComponent to everyone."""
    not_a_directory = os.path.join(work, "queries-file")
    open(not_a_directory, "w").close()
    for catalogue, reason in ((os.path.join(work, "missing"), "No such file or directory"),
                              (not_a_directory, "Not a directory")):
        try:
            run = subprocess.run([os.path.join(tools, "vesk-update-server"), "--listen",
                                  "127.0.0.1:4436", "--catalogue", catalogue],
                                 capture_output=True, text=True, timeout=10)
        except subprocess.TimeoutExpired:
            check(False, "the server started without its catalogue %s" % catalogue)
            continue
        check(run.returncode == 1 and
              "vesk-update-server: cannot read the catalogue %s: " % catalogue in run.stderr and
              reason in run.stderr, "start with catalogue %s: exit %d, %r"
              % (catalogue, run.returncode, run.stderr))
    empty = os.path.join(work, "empty-catalogue")
    os.makedirs(empty)
    server = Server(work, tools, "empty", ["--listen", "127.0.0.1:4436", "--catalogue", empty])
    check(wait_until(lambda: "listening" in server.notes()),
          "an empty catalogue did not start:\n" + server.notes())
    check(b"<noSuchComponent/>" in ask(4436), "an empty catalogue did not answer")
    server.stop()


def bad_options(tools):
    for args, says in ((["--proxy-from", "10.0.0.0/33"], "--proxy-from wants ADDRESS/PREFIX"),
                       (["--metrics-listen", "nowhere"], "--metrics-listen")):
        run = subprocess.run([os.path.join(tools, "vesk-update-server"), "--listen",
                              "127.0.0.1:4437", *args], capture_output=True, text=True,
                             timeout=20)
        check(run.returncode != 0 and says in run.stderr,
              "%r: exit %d, %r" % (args, run.returncode, run.stderr))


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
    # The server writes its log after the answer's last byte: the driver may be done first.
    check(wait_until(lambda: len([line for line in server.access_lines()
                                  if "status=answered" in line]) == 401),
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


def reopen_under_load(work, tools, loadgen):
    """Rotation as logrotate does it: rename, then SIGHUP. No query fails, no line is lost, the
    new file is written; a new file that cannot be opened keeps the old one."""
    server = Server(work, tools, "rotated", ["--listen", "127.0.0.1:4438"])
    check(wait_until(lambda: "listening" in server.notes()), "the server did not start")
    driver = subprocess.Popen([loadgen, "--connect", "127.0.0.1:4438", "--clients", "16",
                               "--duration", "3", "--requests", "1000000", "--json"],
                              stdout=subprocess.PIPE, text=True)
    rotated = []
    for number in range(1, 4):
        check(wait_until(lambda: len(server.access_lines()) > 200), "no load on the server")
        rotated.append("%s.%d" % (server.access, number))
        os.rename(server.access, rotated[-1])
        server.process.send_signal(signal.SIGHUP)
        check(wait_until(lambda: os.path.exists(server.access)),
              "SIGHUP did not open the access log again:\n" + server.notes())
    # A directory in the way: the old file goes on.
    os.rename(server.access, server.access + ".4")
    os.mkdir(server.access)
    server.process.send_signal(signal.SIGHUP)
    check(wait_until(lambda: "writing on to the old one" in server.notes()),
          "a failed reopening was not noted:\n" + server.notes())
    os.rmdir(server.access)
    report = json.loads(driver.communicate(timeout=60)[0])
    check(report["failed"] == 0 and report["answered"] > 1000,
          "queries failed around the rotations: %r" % report)
    check(server.process.poll() is None, "the server ended on SIGHUP")
    server.stop()
    lines = 0
    for path in rotated + [server.access + ".4"]:
        logged = open(path).read().splitlines()
        check(len(logged) > 0 and all(" status=answered " in line for line in logged),
              "%s: %d lines" % (path, len(logged)))
        lines += len(logged)
    check(lines == report["answered"],
          "%d lines logged for %d queries answered" % (lines, report["answered"]))


def metrics_endpoint(work, tools):
    """The metrics are Prometheus' text format as promtool sees it, on their own port."""
    server = Server(work, tools, "measured", ["--listen", "127.0.0.1:4439",
                                              "--metrics-listen", "127.0.0.1:9464"])
    check(wait_until(lambda: "metrics on http://127.0.0.1:9464/metrics" in server.notes()),
          "no metrics listener:\n" + server.notes())
    ask(4439)
    with urllib.request.urlopen("http://127.0.0.1:9464/metrics", timeout=10) as response:
        text = response.read()
        check(response.headers["Content-Type"].startswith("text/plain; version=0.0.4"),
              "content type %s" % response.headers["Content-Type"])
    lint = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True)
    check(lint.returncode == 0 and not lint.stdout and not lint.stderr,
          "promtool check metrics: %s %s" % (lint.stdout, lint.stderr))
    check(b'vesk_update_server_queries_total{status="answered"} 1\n' in text,
          "the query was not counted:\n%s" % text.decode())
    check(b'version="1.0"' not in text and
          b'reported_components_total{project="vesk",name="core",type="app",version="other"} 1'
          in text, "the reported version 1.0, not in the catalogue, is not other")
    with socket.create_connection(("127.0.0.1", 4439)) as raw:
        raw.sendall(b"GET /metrics HTTP/1.1\r\n\r\n")
        raw.shutdown(socket.SHUT_WR)
        check(b"vesk_update_server" not in read_all(raw), "the query port serves metrics")
    taken = subprocess.run([os.path.join(tools, "vesk-update-server"), "--listen",
                            "127.0.0.1:4440", "--catalogue", os.path.join(work, "catalogue"),
                            "--metrics-listen", "127.0.0.1:9464"],
                           capture_output=True, text=True, timeout=20)
    check(taken.returncode == 1 and "--metrics-listen: cannot listen on 127.0.0.1:9464" in
          taken.stderr, "a metrics port in use: %d %r" % (taken.returncode, taken.stderr))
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
        dual_stack_activation(work, args.tools)
        ready_notification(work, args.tools)
        start_without_catalogue(work, args.tools)
        bad_options(args.tools)
        stop_with_query_in_flight(work, args.tools)
        descriptor_limit(work, args.tools)
        load_driver(work, args.tools, args.loadgen)
        reopen_under_load(work, args.tools, args.loadgen)
        metrics_endpoint(work, args.tools)
    if failures:
        sys.exit(1)
    print("PASS: socket activation (dual-stack too), readiness, no catalogue, clean stop, "
          "descriptor limit, access log and its reopening under load, metrics, load driver")


if __name__ == "__main__":
    main()
