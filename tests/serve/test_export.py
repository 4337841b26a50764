#!/usr/bin/env python3
# `bridgeperf export` into Prometheus' storage, as an operator takes a file's
# history there: the demo's LAN replayed into a database, exported as
# OpenMetrics, turned into blocks by promtool, and served by Debian's
# prometheus with a retention longer than the simulated dates' age.  Each
# counter of a two-port log (one with a counter fall) and of a multiport port,
# queried at the newest report time and at a report half-way, must equal the
# sums of the records that `records --format json` lists up to then (fallen
# port groups left out and counted as falls); the report-time gauge must be
# the report time.  The text itself: families whole, each series contiguous
# with increasing times, `# EOF` last, and nothing for `promtool check
# metrics` to say beyond the OpenMetrics naming of counters.
#
# Usage (CTest): test_export.py BRIDGEPERF SOURCE_DIR
import calendar
import os
import re
import subprocess
import time

import serve_support as ss
from test_prometheus import expected_sums

FALLS = "bridgeperf_fallen_intervals_total"
SAMPLE = re.compile(r'^([a-z_]+)(\{[^}]*\})? (\S+) (-?[0-9]+)$')


def unix(report_time):
    return calendar.timegm(time.strptime(report_time, "%Y-%m-%d %H:%M:%S"))


def check_text(text):
    """Faults of the OpenMetrics text's shape; the number of samples."""
    lines = text.split("\n")
    assert lines[-2:] == ["# EOF", ""], f"does not end in # EOF: {lines[-3:]}"
    typed, done, last = {}, set(), {}
    family = current = None
    samples = 0
    for line in lines[:-2]:
        if line.startswith("# TYPE "):
            _, _, family, kind = line.split(" ")
            assert family not in typed, f"family {family} comes twice"
            typed[family] = kind
            continue
        if line.startswith("# HELP "):
            assert line.split(" ")[2] == family, f"{line!r} is not of family {family}"
            continue
        m = SAMPLE.match(line)
        assert m, f"not a sample line: {line!r}"
        name, labels, _, ts = m.groups()
        want = family + ("_total" if typed[family] == "counter" else "")
        assert name == want, f"{name} under # TYPE {family} {typed[family]}"
        series = name + (labels or "")
        if series != current:
            assert series not in done, f"series {series} is split"
            if current:
                done.add(current)
            current = series
        assert int(ts) > last.get(series, -2**63), f"{series}: time {ts} does not increase"
        last[series] = int(ts)
        samples += 1
    return typed, samples


def run(bridgeperf, source_dir):
    prom_bin = ss.tool("prometheus", "PROMETHEUS")
    promtool = ss.tool("promtool", "PROMTOOL")
    with ss.workdir("bp-export-") as tmp:
        started = time.monotonic()
        # The demo's LAN (./scripts/demo): a day, seed 1.
        directory, capture = ss.simulate(bridgeperf, os.path.join(tmp, "lan"), "--hours", "24",
                                         "--seed", "1")
        db = os.path.join(tmp, "perf.db")
        subprocess.run([bridgeperf, "replay", "--directory", directory, "--capture", capture,
                        "--db", db, "--quiet"], check=True)
        om = os.path.join(tmp, "perf.om")
        p = subprocess.run([bridgeperf, "export", "--db", db, "--format", "openmetrics",
                            "--out", om], capture_output=True, text=True)
        assert p.returncode == 0 and not p.stdout and not p.stderr, \
            f"export exit {p.returncode}:\n{p.stdout}{p.stderr}"
        with open(om, encoding="utf-8") as f:
            text = f.read()
        typed, samples = check_text(text)

        # promtool reads it as the older text format, where a counter's help
        # goes with the sample's name; and its lint would have bytes where
        # the live server's family counts bits.  Those findings, and only
        # those, are due.
        p = subprocess.run([promtool, "check", "metrics"], input=text, text=True,
                           capture_output=True)
        due = {f"{f}_total no help text" for f, t in typed.items() if t == "counter"}
        due.add('bridgeperf_port_bits_forwarded_per_second use base unit "bytes" instead of '
                '"bits"')
        findings = [l for l in (p.stdout + p.stderr).splitlines() if l.strip() and l not in due]
        assert not findings, f"promtool check metrics:\n" + "\n".join(findings)

        blocks = os.path.join(tmp, "blocks")
        p = subprocess.run([promtool, "tsdb", "create-blocks-from", "openmetrics",
                            "--max-block-duration=744h", om, blocks],
                           capture_output=True, text=True, timeout=120)
        assert p.returncode == 0, f"create-blocks-from exit {p.returncode}:\n{p.stdout}{p.stderr}"
        stored = sum(int(l.split()[4]) for l in p.stdout.splitlines()
                     if re.match(r"^[0-9A-Z]{26} ", l))
        assert stored == samples, f"promtool stored {stored} of {samples} samples:\n{p.stdout}"

        summary = ss.records(bridgeperf, db, "--summary")
        twoport = [s for s in summary if s["kind"] == "twoport"]
        multiport = [s for s in summary if s["kind"] == "multiport"]
        assert twoport and multiport, summary
        # The two-port log with the most falls, and the first multiport port.
        chosen = [max(twoport, key=lambda s: s["counter_falls"]), multiport[0]]
        assert chosen[0]["counter_falls"], "the demo's LAN no longer has a counter fall"

        prom = None
        failed = True
        try:
            # The demo's dates are in 1994: a retention of 100 years keeps them.
            prom = ss.Prometheus(prom_bin, None, tmp, tsdb=blocks,
                                 args=["--storage.tsdb.retention.time=100y"])
            regex = "|".join(f + "_total" for f, t in typed.items()
                             if t == "counter" and f + "_total" != FALLS)
            checked = 0
            for log in chosen:
                recs = ss.records(bridgeperf, db, "--bridge", log["bridge"], "--kind",
                                  log["kind"])
                if log["kind"] == "multiport":
                    recs = [r for r in recs if r["achAdapAddr"] == log["port"]]
                assert len(recs) == log["records"], (log, len(recs))
                newest = unix(recs[-1]["time"])
                got = prom.query(f'bridgeperf_log_newest_report_timestamp_seconds'
                                 f'{{bridge="{log["bridge"]}",port="{log["port"]}"}}', at=newest)
                assert [v for _, v in got] == [newest], got
                ports = ["1", "2"] if log["kind"] == "twoport" else [log["port"]]
                for upto in (len(recs) // 2, len(recs)):
                    at = unix(recs[upto - 1]["time"])
                    for port in ports:
                        sel = f'bridge="{log["bridge"]}",kind="{log["kind"]}",port="{port}"'
                        sums, falls = expected_sums(recs[:upto], log["kind"], port)
                        got = prom.query(f'{{__name__=~"{regex}",{sel}}}', at=at)
                        # One sample per field, no two fields in one sample.
                        assert sorted(v for _, v in got) == \
                            sorted(float(v) for v in sums.values()), \
                            f"{sel} at {at}: {sorted(got, key=lambda g: g[1])}\nsums {sums}"
                        got_falls = prom.query(f"{FALLS}{{{sel}}}", at=at)
                        assert [v for _, v in got_falls] == [falls], (sel, got_falls, falls)
                        checked += 1
            print(f"{samples} samples exported and served; {checked} port groups compared "
                  f"in {time.monotonic() - started:.1f} s")
            failed = False
        finally:
            if prom:
                prom.stop()
                if failed:
                    print("prometheus log (tail):\n" + prom.log()[-3000:])


if __name__ == "__main__":
    ss.main(run)
