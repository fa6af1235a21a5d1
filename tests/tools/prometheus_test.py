#!/usr/bin/python3
"""Debian's Prometheus scrapes vesk-update-server's metrics every second while the load driver
sends a known mix of queries; Prometheus' HTTP API must then give the adoption series (the
versions the clients reported) and the query rate that the driver caused, and the README's
queries must answer. Run it in a private network namespace (fixed ports)."""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

# The shared checks come from the test next to this one; no byte code in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_process_test import Server, check, failures, wait_until  # noqa: E402

PROMETHEUS = "http://127.0.0.1:9090"
METRICS = "127.0.0.1:9464"


def entry(name, kind, version, rollout=None):
    share = "<rollout>%s</rollout>" % rollout if rollout is not None else ""
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<update project="vesk" name="%s" type="%s">'
            "<version>%s</version><link>http://localhost/%s.zip</link>%s</update>\n"
            % (name, kind, version, name, share))


CATALOGUE = [("core", "app", "1.2", None), ("chat", "plugin", "2.0", None),
             ("chat", "plugin", "2.1", "50")]
# The queries the driver sends in turn: the components each reports, by name and version.
QUERIES = [
    [("core", "app", "1.1"), ("chat", "plugin", "2.0")],
    [("core", "app", "1.2"), ("chat", "plugin", "1.0")],
    [("core", "app", "1.2"), ("gone", "plugin", "3.0")],
    [("core", "app", "0.9")],
]


def query_document(components):
    return "<s><update>%s</update></s>" % "".join(
        "<component project='vesk' name='%s' type='%s' version='%s' />" % c for c in components)


def expected_reports(sent):
    """What the adoption series must say after the driver sent `sent` queries in turn."""
    versions = {(name, kind, version) for name, kind, version, _ in CATALOGUE}
    names = {(name, kind) for name, kind, _, _ in CATALOGUE}
    counts = {}
    for number, components in enumerate(QUERIES):
        times = sent // len(QUERIES) + (1 if number < sent % len(QUERIES) else 0)
        for name, kind, version in components:
            if (name, kind) not in names:
                key = ("other", "other", "other")
            elif (name, kind, version) not in versions:
                key = (name, kind, "other")
            else:
                key = (name, kind, version)
            counts[key] = counts.get(key, 0) + times
    return counts


def api(path, **parameters):
    url = "%s/api/v1/%s?%s" % (PROMETHEUS, path, urllib.parse.urlencode(parameters))
    try:
        with urllib.request.urlopen(url, timeout=10) as response:
            answer = json.load(response)
    except (OSError, ValueError):
        return []
    return answer["data"]["result"] if answer.get("status") == "success" else []


def value(results):
    return float(results[0]["value"][1]) if len(results) == 1 else None


def readme_queries(readme):
    """The PromQL expressions of the README's metrics section, one per comment line."""
    text = open(readme).read()
    block = text[text.index("    # adoption:"):]
    block = block[:block.index("\n\n")]
    queries, current = [], []
    for line in block.splitlines():
        if line.strip().startswith("#"):
            if current:
                queries.append(" ".join(current))
            current = []
        else:
            current.append(line.strip())
    queries.append(" ".join(current))
    return queries


def start_prometheus(work):
    config = os.path.join(work, "prometheus.yml")
    with open(config, "w") as f:
        f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                "scrape_configs:\n  - job_name: vesk-update-server\n"
                "    static_configs:\n      - targets: ['%s']\n" % METRICS)
    log = open(os.path.join(work, "prometheus.log"), "w")
    return subprocess.Popen(["prometheus", "--config.file=" + config,
                             "--storage.tsdb.path=" + os.path.join(work, "tsdb"),
                             "--web.listen-address=127.0.0.1:9090"],
                            stdout=log, stderr=log)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tools", required=True)
    parser.add_argument("--loadgen", required=True)
    parser.add_argument("--readme", required=True)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        os.makedirs(os.path.join(work, "catalogue"))
        for name, kind, version, rollout in CATALOGUE:
            path = os.path.join(work, "catalogue", "vesk_%s_%s-%s.xml" % (name, kind, version))
            with open(path, "w") as f:
                f.write(entry(name, kind, version, rollout))
        queries = os.path.join(work, "queries")
        with open(queries, "w") as f:
            f.write("".join(query_document(q) + "\n" for q in QUERIES))
        server = Server(work, args.tools, "scraped",
                        ["--listen", "127.0.0.1:4443", "--metrics-listen", METRICS])
        prometheus = start_prometheus(work)
        try:
            answered = 'vesk_update_server_queries_total{status="answered"}'
            check(wait_until(lambda: value(api("query", query=answered)) == 0.0, 30),
                  "Prometheus never scraped the server:\n" +
                  open(os.path.join(work, "prometheus.log")).read()[-2000:])
            run = subprocess.run([args.loadgen, "--connect", "127.0.0.1:4443", "--queries",
                                  queries, "--clients", "8", "--duration", "3", "--requests",
                                  "10000000", "--json"], capture_output=True, text=True)
            report = json.loads(run.stdout)
            sent = report["answered"]
            check(report["failed"] == 0 and sent > 1000, "load driver: %r" % report)
            check(wait_until(lambda: value(api("query", query=answered)) == sent, 10),
                  "Prometheus has %r answered queries, the driver %d"
                  % (value(api("query", query=answered)), sent))

            reported = {}
            for series in api("query", query="vesk_update_server_reported_components_total"):
                labels = series["metric"]
                reported[(labels["name"], labels["type"], labels["version"])] = \
                    float(series["value"][1])
            expected = expected_reports(sent)
            for key, count in expected.items():
                check(reported.get(key) == count,
                      "adoption %s: Prometheus %r, the driver sent %d"
                      % ("/".join(key), reported.get(key), count))
            check(all(count == 0 for key, count in reported.items() if key not in expected),
                  "series the driver never reported: %r" % reported)

            # The rate over a minute that holds the whole run, at the last scrape: Prometheus'
            # extrapolation ends at a counter starting from zero and at that scrape, so the rate
            # times the minute is what the driver sent.
            last = value(api("query", query="timestamp(%s)" % answered))
            rate = value(api("query", query="rate(%s[60s])" % answered, time=last))
            check(rate is not None and abs(rate * 60 - sent) < 0.001 * sent,
                  "Prometheus' rate %r for %d queries in a minute" % (rate, sent))
            per_second = max((value([r]) for r in api(
                "query", query="rate(%s[3s])" % answered, time=last - 1)), default=None)
            check(per_second is not None and per_second > 0,
                  "no query rate during the run: %r" % per_second)

            results = [api("query", query=q, time=last) for q in readme_queries(args.readme)]
            check(len(results) == 4 and all(results),
                  "the README's queries answer %r" % results)
            adoption = {r["metric"].get("version"): float(r["value"][1]) for r in results[0]}
            check(abs(sum(adoption.values()) - 1) < 1e-9 and set(adoption) == {"1.2", "other"},
                  "adoption shares of core: %r" % adoption)
            p99 = value(results[2])
            check(p99 is not None and 0 < p99 < 1, "p99 %r s" % p99)
        finally:
            prometheus.terminate()
            prometheus.wait(30)
            server.stop()
    if failures:
        sys.exit(1)
    print("PASS: Prometheus scraped the adoption series and the query rate the driver caused")


if __name__ == "__main__":
    main()
