#!/usr/bin/env python3
# The operator's examples in examples/serve/ against the real program: the
# systemd unit's command line starts the server (paths moved into a
# temporary folder) and the unit passes `systemd-analyze verify`; the
# Prometheus configuration passes `promtool check config`; the Grafana
# panel's queries are valid PromQL and name families that a live server
# exposes, with the types the queries assume; so do the alerting rules
# (alerts.yml, which the configuration names; their cases are
# test_alert_rules.py's).
#
# Usage (CTest): test_examples.py BRIDGEPERF SOURCE_DIR
import json
import os
import re
import shlex
import shutil
import subprocess

import serve_support as ss


def unit_exec_start(unit_text):
    """The unit's ExecStart command line, continuation lines joined."""
    joined = re.sub(r"\\\n", " ", unit_text)
    m = re.search(r"^ExecStart=(.*)$", joined, re.M)
    assert m, "no ExecStart in the unit"
    return shlex.split(m.group(1))


def check_unit(bridgeperf, examples, tmp, directory):
    unit = open(os.path.join(examples, "bridgeperf.service"), encoding="utf-8").read()
    argv = unit_exec_start(unit)
    assert argv[:2] == ["/usr/local/bin/bridgeperf", "serve"], argv
    # The unit's own options, its paths moved here and its ports to free ones.
    moved = {"/usr/local/bin/bridgeperf": bridgeperf, "/etc/bridgeperf/directory.json": directory,
             "/var/lib/bridgeperf/perf.db": os.path.join(tmp, "unit.db"),
             "/run/bridgeperf/ready.json": os.path.join(tmp, "unit-ready.json"),
             "127.0.0.1:8509": "127.0.0.1:0", "127.0.0.1:8510": "127.0.0.1:0"}
    for a in argv:
        assert not a.startswith("/") or a in moved, f"a path the test does not move: {a}"
    argv = [moved.get(a, a) for a in argv]
    server = ss.Server(None, None, None, tmp, argv=argv, ready_file=moved["/run/bridgeperf/ready.json"])
    status, body = ss.http_get(server.http, "/healthz")
    rc = server.stop()
    assert status == 200 and rc == 0, (status, body, rc, server.stderr())
    assert not os.path.exists(moved["/run/bridgeperf/ready.json"]), "ready file left behind"
    # The folders it writes (database, ready file) are the ones the unit makes for it.
    for key in ("StateDirectory", "RuntimeDirectory"):
        assert re.search(rf"^{key}=bridgeperf$", unit, re.M), f"no {key}=bridgeperf"

    analyze = shutil.which("systemd-analyze")
    if not analyze:
        print("systemd-analyze not found: the unit's syntax is not checked")
        return
    path = os.path.join(tmp, "bridgeperf.service")
    with open(path, "w", encoding="utf-8") as f:  # the program where the unit expects it
        f.write(unit.replace("/usr/local/bin/bridgeperf", bridgeperf))
    # verify loads every unit on the machine: lines about other packages'
    # units are theirs.  Ours name the unit file (its path or its name), the
    # same rule as scripts/check-package's.
    p = subprocess.run([analyze, "verify", path], capture_output=True, text=True)
    ours = [l for l in (p.stdout + p.stderr).splitlines() if "bridgeperf.service" in l]
    assert not ours, f"systemd-analyze verify (exit status {p.returncode}):\n" + "\n".join(ours)
    if p.returncode != 0 or p.stderr.strip():
        print(f"note: systemd-analyze verify exited {p.returncode} on lines that name no unit "
              f"of ours:\n{p.stderr}")


def check_prometheus_config(promtool, examples):
    p = subprocess.run([promtool, "check", "config", os.path.join(examples, "prometheus.yml")],
                       capture_output=True, text=True)
    assert p.returncode == 0, f"promtool check config:\n{p.stdout}{p.stderr}"


def check_grafana_panel(promtool, examples, tmp, scrape):
    panel = json.load(open(os.path.join(examples, "grafana-panel.json"), encoding="utf-8"))
    exprs = [t["expr"] for t in panel["targets"]]
    assert exprs, "a panel without queries"
    # promtool checks PromQL in rule files: the queries as recording rules.
    rules = os.path.join(tmp, "panel-rules.yml")
    with open(rules, "w", encoding="utf-8") as f:
        f.write("groups:\n  - name: panel\n    rules:\n")
        for i, e in enumerate(exprs):
            f.write(f"      - record: panel_query_{i}\n        expr: {json.dumps(e)}\n")
    p = subprocess.run([promtool, "check", "rules", rules], capture_output=True, text=True)
    assert p.returncode == 0, f"promtool check rules (the panel's queries):\n{p.stdout}{p.stderr}"
    types = dict(re.findall(r"^# TYPE (\S+) (\S+)$", scrape, re.M))
    for e in exprs:
        for name in re.findall(r"\b(bridgeperf_\w+)", e):
            assert types.get(name) == "counter", f"{e}: {name} is not a counter family: {types}"
        assert re.search(r"\b(rate|increase)\(", e), f"{e}: a counter read without rate()"
    text = " ".join(exprs)
    for family in ("bridgeperf_frames_forwarded_total", "bridgeperf_fallen_intervals_total"):
        assert family in text, f"the panel does not show {family}"


def check_alert_rules(examples, scrape):
    rules = open(os.path.join(examples, "alerts.yml"), encoding="utf-8").read()
    config = open(os.path.join(examples, "prometheus.yml"), encoding="utf-8").read()
    assert re.search(r"^rule_files:\n  - alerts.yml$", config, re.M), \
        "prometheus.yml does not name alerts.yml"
    types = dict(re.findall(r"^# TYPE (\S+) (\S+)$", scrape, re.M))
    names = set(re.findall(r"\b(bridgeperf_[a-z_]+)\b", rules))
    assert names, "alerts.yml reads no family of the server"
    for name in sorted(names):
        want = "counter" if name.endswith("_total") else "gauge"
        assert types.get(name) == want, f"alerts.yml: {name} is not a {want} family of the server"


def run(bridgeperf, source_dir):
    examples = os.path.join(source_dir, "examples", "serve")
    promtool = ss.tool("promtool", "PROMTOOL")
    with ss.workdir("bp-examples-") as tmp:
        directory, capture = ss.simulate(bridgeperf, os.path.join(tmp, "lan"), "--hours", "1")
        check_unit(bridgeperf, examples, tmp, directory)
        check_prometheus_config(promtool, examples)
        server = ss.Server(bridgeperf, directory, os.path.join(tmp, "perf.db"), tmp,
                           extra=["--capture", capture])
        def scrape_with_records():
            text = ss.http_get(server.http, "/metrics")[1]
            return text if "bridgeperf_frames_forwarded_total{" in text else None

        try:
            scrape = ss.wait_for("the capture's records in the metrics", scrape_with_records)
        finally:
            rc = server.stop()
        assert rc == 0, server.stderr()
        check_grafana_panel(promtool, examples, tmp, scrape)
        check_alert_rules(examples, scrape)


if __name__ == "__main__":
    ss.main(run)
