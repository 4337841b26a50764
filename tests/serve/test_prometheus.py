#!/usr/bin/env python3
# Debian's Prometheus scrapes a live `bridgeperf serve` while capture lines
# arrive over the ingest socket; afterwards its stored samples of each log's
# counter families must equal the sums of the records the database holds
# (fallen port groups left out and counted as falls instead), the report and
# refusal counters must match the answers, and promtool must find nothing to
# say about a scrape.
#
# Usage (CTest): test_prometheus.py BRIDGEPERF SOURCE_DIR
import collections
import json
import os
import subprocess
import time

import serve_support as ss

# The counter fields of a record: a two-port record holds these ten per port
# (the port's digit appended), a multiport record the twenty-three once.
TWOPORT_COUNTERS = ["lBcFramesFor", "dBcBytesFor", "lNonBcFramesFor", "dNonBcBytesFor",
                    "lFramesDiscSegInOp", "lFramesNotRecCongest", "lFramesDiscLinkErr",
                    "dBytesDiscLinkErr", "lFramesDiscOther", "lFramesNRFiltered"]
MULTIPORT_COUNTERS = ["lbcExplorerOut", "lstExplorerOut", "lnbcFramesOut", "dbcExplorerBytes",
                      "dstExplorerBytes", "dnbcExplorerBytes", "ldiscardedFiltered",
                      "ltargetInoperative", "ldiscardedCongest", "lframeTooLarge",
                      "ltransitDelay", "lnonSpecific", "lbcExplorerIn", "lstExplorerIn",
                      "lnbcFramesIn", "lfilteredIn", "lhopCountIn", "lcongestedIn",
                      "lbadRoutingIn", "lnbcDupSegIn", "lstDupSegIn", "lexplorerMismatch",
                      "lotherIn"]
FALLS = "bridgeperf_fallen_intervals_total"
LOG_LABELS = {"bridge", "port", "kind"}


def parse_scrape(text):
    """{family: type} from the # TYPE lines, and the families with # HELP."""
    types, helps = {}, set()
    for line in text.splitlines():
        parts = line.split(" ", 3)
        if line.startswith("# TYPE "):
            types[parts[2]] = parts[3]
        elif line.startswith("# HELP "):
            helps.add(parts[2])
    return types, helps


def expected_sums(recs, kind, port):
    """Each counter field's sum over the records of one port group, fallen groups left out,
    and the number of falls of that group."""
    if kind == "twoport":
        fields = [f + port for f in TWOPORT_COUNTERS]
    else:
        fields = MULTIPORT_COUNTERS
    sums = dict.fromkeys(fields, 0)
    falls = 0
    for r in recs:
        if port in r["counter_fall"]:
            falls += 1
            continue
        for f in fields:
            v = r[f]
            assert isinstance(v, int), f"{f} = {v!r} is not a whole number"
            sums[f] += v if v >= 0 else v + 2**32  # a 32-bit field read as unsigned
    return sums, falls


def run(bridgeperf, source_dir):
    prom_bin = ss.tool("prometheus", "PROMETHEUS")
    promtool = ss.tool("promtool", "PROMTOOL")
    with ss.workdir("bp-prometheus-") as tmp:
        directory, capture = ss.simulate(bridgeperf, os.path.join(tmp, "lan"), "--hours", "4",
                                         "--ports", "3", "--seed", "3")
        limits = {b["name"]: b.get("perform_log_limit", 96)
                  for b in json.load(open(directory, encoding="utf-8"))["bridges"]}
        lines = [text for _, text in ss.capture_lines(capture)]
        # Two lines the server must refuse, among the reports.
        bad = ['{"time": "1994-03-07 10:00:00", "bridge": 1, "kind": "twoport", "report": "00 zz"}',
               'this is not JSON']
        lines[len(lines) // 2:len(lines) // 2] = bad
        db = os.path.join(tmp, "perf.db")
        server = prom = None
        failed = True
        try:
            server = ss.Server(bridgeperf, directory, db, tmp)
            prom = ss.Prometheus(prom_bin, server.http, tmp)
            ss.wait_for("a first scrape", lambda: prom.query('up{job="bridgeperf"}') ==
                        [({"__name__": "up", "instance": server.http, "job": "bridgeperf"}, 1.0)],
                        timeout=30, step=0.5)

            # Lines in a few batches, Prometheus scraping between them.
            conn = ss.Ingest(server.ingest)
            answers = []
            batch = (len(lines) + 3) // 4
            for i in range(0, len(lines), batch):
                part = lines[i:i + batch]
                conn.send(part)
                answers += conn.answers(len(part))
                time.sleep(1.2)
            conn.close()
            assert [a["line"] for a in answers] == list(range(1, len(lines) + 1)), answers
            refused = [a for a in answers if "error" in a]
            assert len(refused) == len(bad), refused
            rcs = collections.Counter(str(a["rc"]) for a in answers if "rc" in a)

            # The server's own scrape shows every committed line; any scrape
            # that starts after that one sees the final values.
            def final_scrape():
                text = ss.http_get(server.http, "/metrics")[1]
                done = (sum_family(text, "bridgeperf_lines_refused_total") == len(bad) and
                        sum_family(text, "bridgeperf_reports_total") == sum(rcs.values()))
                return text if done else None

            scrape = ss.wait_for("the metrics to count every line", final_scrape)
            final_at = time.time()
            ss.wait_for("a scrape after the last commit",
                        lambda: any(v > final_at for _, v in
                                    prom.query('timestamp(up{job="bridgeperf"})')),
                        timeout=30, step=0.5)

            p = subprocess.run([promtool, "check", "metrics"], input=scrape, text=True,
                               capture_output=True)
            findings = [l for l in (p.stdout + p.stderr).splitlines() if l.strip()]
            assert p.returncode == 0 and not findings, \
                f"promtool check metrics (exit {p.returncode}):\n{p.stdout}{p.stderr}"

            types, helps = parse_scrape(scrape)
            assert set(types) <= helps, f"families without # HELP: {set(types) - helps}"
            assert types.get(FALLS) == "counter", types
            # The counter families that carry a log's fields: counters whose
            # samples are labelled by bridge, port and kind, falls aside.
            families = sorted(f for f, t in types.items() if t == "counter" and f != FALLS and
                              any(set(m) >= LOG_LABELS for m, _ in prom.query(f)))
            assert families and all(f.endswith("_total") for f in families), families

            # Report and refusal counters, as Prometheus stored them.
            got_rcs = {m["rc"]: v for m, v in prom.query("sum by (rc) (bridgeperf_reports_total)")}
            assert got_rcs == {rc: float(n) for rc, n in rcs.items()}, (got_rcs, rcs)
            assert prom.query("bridgeperf_lines_refused_total")[0][1] == len(bad)

            # Each log that never wrapped (its records are all it stored)
            # against Prometheus' samples of it.
            status, body = ss.http_get(server.http, "/api/v1/logs")
            assert status == 200, body
            logs = json.loads(body)
            regex = "|".join(families)
            checked = collections.Counter()
            for log in logs:
                if log["records"] >= limits[log["bridge"]]:
                    continue
                recs = [r for r in ss.records(bridgeperf, db, "--bridge", log["bridge"],
                                              "--kind", log["kind"])
                        if log["kind"] == "twoport" or r["achAdapAddr"] == log["port"]]
                assert len(recs) == log["records"], (log, len(recs))
                for port in (["1", "2"] if log["kind"] == "twoport" else [log["port"]]):
                    sel = f'bridge="{log["bridge"]}",kind="{log["kind"]}",port="{port}"'
                    sums, falls = expected_sums(recs, log["kind"], port)
                    got = prom.query(f'{{__name__=~"{regex}",{sel}}}')
                    # One sample per field, no two fields in one sample.
                    assert sorted(v for _, v in got) == sorted(float(v) for v in sums.values()), \
                        f"{sel}: samples {sorted(got, key=lambda g: g[1])}\nfield sums {sums}"
                    got_falls = prom.query(f"{FALLS}{{{sel}}}")
                    assert sum(v for _, v in got_falls) == falls, (sel, got_falls, falls)
                    checked[log["kind"]] += 1
                    checked["falls"] += falls
            assert checked["twoport"] and checked["multiport"] and checked["falls"], \
                f"the simulated LAN no longer covers both kinds and a fall: {checked}"
            print(f"compared with Prometheus: {checked['twoport']} two-port port groups, "
                  f"{checked['multiport']} multiport ports, {checked['falls']} falls, "
                  f"{len(families)} counter families")
            failed = False
        finally:
            if prom:
                prom.stop()
                if failed:
                    print("prometheus log (tail):\n" + prom.log()[-3000:])
            if server:
                rc = server.stop()
                if failed:
                    print("serve stderr:\n" + server.stderr())
                elif rc != 0:
                    raise AssertionError(f"serve exited {rc} after SIGTERM:\n{server.stderr()}")


def sum_family(text, family):
    total = 0.0
    for line in text.splitlines():
        if line.startswith(family + "{") or line.startswith(family + " "):
            total += float(line.rsplit(" ", 1)[1])
    return total


if __name__ == "__main__":
    ss.main(run)
