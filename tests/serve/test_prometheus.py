#!/usr/bin/env python3
# Debian's Prometheus scrapes a live `bridgeperf serve` while capture lines
# arrive over the ingest socket; afterwards its stored samples of each log's
# counter families must equal the sums of the records the database holds
# (fallen port groups left out and counted as falls instead), the report and
# refusal counters must match the answers, and promtool must find nothing to
# say about a scrape (but the bits unit of the bits gauge).  The gauges of
# each log's newest interval must equal that record's fields (the rates of a
# fallen port group left out), and a restarted server must show the same
# from its database.
#
# Usage (CTest): test_prometheus.py BRIDGEPERF SOURCE_DIR
import calendar
import collections
import json
import math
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
# The frames forwarded and discarded and the bytes forwarded of a port group.
TWOPORT_TRAFFIC = {"forwarded": ["lBcFramesFor", "lNonBcFramesFor"],
                   "discarded": ["lFramesDiscSegInOp", "lFramesNotRecCongest",
                                 "lFramesDiscLinkErr", "lFramesDiscOther"],
                   "bytes": ["dBcBytesFor", "dNonBcBytesFor"]}
MULTIPORT_TRAFFIC = {"forwarded": ["lbcExplorerOut", "lstExplorerOut", "lnbcFramesOut"],
                     "discarded": ["ltargetInoperative", "ldiscardedCongest", "lframeTooLarge",
                                   "ltransitDelay", "lnonSpecific", "lhopCountIn", "lcongestedIn",
                                   "lbadRoutingIn", "lnbcDupSegIn", "lstDupSegIn",
                                   "lexplorerMismatch", "lotherIn"],
                     "bytes": ["dbcExplorerBytes", "dstExplorerBytes", "dnbcExplorerBytes"]}
FALLS = "bridgeperf_fallen_intervals_total"
# The one finding promtool's lint has: it wants bytes as the unit of every
# family, and the bits gauge is in bits per second, as links are rated.
BITS_LINT = 'bridgeperf_port_bits_forwarded_per_second use base unit "bytes" instead of "bits"'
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

            check_metrics(promtool, scrape)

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

            # The gauges by report time against each log's newest record.
            stored_by = time.time()
            gauges = check_gauges(bridgeperf, db, logs, limits, scrape, 0, stored_by)
            got = prom.query("count(bridgeperf_log_newest_report_timestamp_seconds)")
            assert got and got[0][1] == len(logs), (got, len(logs))

            # A restart shows the same from the database; the last stored
            # time is the restart's, the file keeping no commit times.
            server.stop()
            restarted_at = time.time()
            server = ss.Server(bridgeperf, directory, db, tmp)
            again = ss.http_get(server.http, "/metrics")[1]
            check_metrics(promtool, again)
            after = check_gauges(bridgeperf, db, logs, limits, again, restarted_at, time.time())
            assert after == gauges, (after, gauges)
            print(f"gauges of {len(logs)} logs against their newest records, before and after "
                  f"a restart ({len(gauges)} samples)")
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


def check_metrics(promtool, scrape):
    p = subprocess.run([promtool, "check", "metrics"], input=scrape, text=True,
                       capture_output=True)
    findings = [l for l in (p.stdout + p.stderr).splitlines() if l.strip()]
    # Exit status 3: lint findings, and no error in the format.
    assert p.returncode in (0, 3) and findings == [BITS_LINT], \
        f"promtool check metrics (exit {p.returncode}):\n{p.stdout}{p.stderr}"


def samples(text):
    """{(name, frozenset of label pairs): value} of an exposition."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        head, value = line.rsplit(" ", 1)
        name, _, labels = head.partition("{")
        pairs = frozenset(tuple(kv.split("=", 1)) for kv in labels.rstrip("}").split(",")
                          if kv) if labels else frozenset()
        out[(name, frozenset((k, v.strip('"')) for k, v in pairs))] = float(value)
    return out


def unsigned(v):
    return v + 2**32 if v < 0 else v


def check_gauges(bridgeperf, db, logs, limits, scrape, stored_from, stored_to):
    """Each log's gauges in the scrape against its newest record in the database; the
    gauges by report time as {(name, labels): value}, the last stored time aside."""
    got = samples(scrape)
    seen = {}
    for log in logs:
        kind = log["kind"]
        args = ["--bridge", log["bridge"], "--kind", kind, "--limit", "1"]
        if kind == "multiport":
            args += ["--port", log["port"]]
        (rec,) = ss.records(bridgeperf, db, *args)
        whole = frozenset({("bridge", log["bridge"]), ("kind", kind),
                           ("port", log["port"] or "")})
        interval = unsigned(rec["lIntervalSeconds"])
        report_time = calendar.timegm(time.strptime(rec["time"], "%Y-%m-%d %H:%M:%S"))
        want = {("bridgeperf_log_records", whole): log["records"],
                ("bridgeperf_log_capacity", whole): limits[log["bridge"]],
                ("bridgeperf_log_newest_report_timestamp_seconds", whole): report_time,
                ("bridgeperf_log_interval_seconds", whole): interval}
        stored = got.get(("bridgeperf_log_last_stored_timestamp_seconds", whole))
        assert stored is not None and stored_from - 0.001 <= stored <= stored_to + 0.001, \
            (log, stored, stored_from, stored_to)
        traffic = TWOPORT_TRAFFIC if kind == "twoport" else MULTIPORT_TRAFFIC
        for port in (["1", "2"] if kind == "twoport" else [log["port"]]):
            labels = frozenset({("bridge", log["bridge"]), ("kind", kind), ("port", port)})
            suffix = port if kind == "twoport" else ""
            sums = {what: sum(unsigned(rec[f + suffix]) for f in fields)
                    for what, fields in traffic.items()}
            fell = port in rec["counter_fall"] or interval == 0
            for name, value in (("forwarded", sums["forwarded"]),
                                ("discarded", sums["discarded"]), ("bits", sums["bytes"] * 8)):
                family = (f"bridgeperf_port_bits_forwarded_per_second" if name == "bits"
                          else f"bridgeperf_port_frames_{name}_per_second")
                want[(family, labels)] = None if fell else value / interval
        for key, value in want.items():
            if value is None:
                assert key not in got, f"a fallen group's rate is shown: {key}"
            else:
                assert key in got and math.isclose(got[key], value, rel_tol=1e-12), \
                    (key, got.get(key), value)
            seen[key] = got.get(key)
    return seen


def sum_family(text, family):
    total = 0.0
    for line in text.splitlines():
        if line.startswith(family + "{") or line.startswith(family + " "):
            total += float(line.rsplit(" ", 1)[1])
    return total


if __name__ == "__main__":
    ss.main(run)
