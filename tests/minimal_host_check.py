#!/usr/bin/env python3
# Runs the C example host against the built library and checks it twice:
# its output is examples/minimal-host/expected-output.txt exactly, and the
# records it printed are, byte for byte, the ones bridgeperf replay stores
# for the same reports (taken from the example's output) and the same
# bridges.
#
# Usage: minimal_host_check.py EXAMPLE LIBRARY BRIDGEPERF EXPECTED
import json
import re
import sqlite3
import subprocess
import sys
import tempfile
from pathlib import Path

example, library, bridgeperf, expected = sys.argv[1:5]

run = subprocess.run([example, library], capture_output=True, text=True, timeout=60)
if run.returncode != 0:
    sys.exit(f"the example exited with {run.returncode}:\n{run.stderr}")
want = Path(expected).read_text()
if run.stdout != want:
    import difflib

    sys.stdout.writelines(difflib.unified_diff(want.splitlines(True), run.stdout.splitlines(True),
                                               "expected-output.txt", "output"))
    sys.exit("the example's output differs from expected-output.txt")

# The reports it sent and the records it was given, from its output.
lines = run.stdout.splitlines()
reports, records = [], []
for i, line in enumerate(lines):
    m = re.match(r"report: (two-port|multiport), bridge (\d+), \d+ bytes, (.*)$", line)
    if m:
        kind = "twoport" if m.group(1) == "two-port" else "multiport"
        reports.append({"time": m.group(3), "bridge": int(m.group(2)), "kind": kind,
                        "report": lines[i + 1].strip()})
    m = re.match(r"DBADD \d+: .* record, (\d+) bytes$", line)
    if m:
        size, rows = int(m.group(1)), []
        for row in lines[i + 1:]:
            if not re.fullmatch(r"  ([0-9A-F]{2} ?)+", row):
                break
            rows.append(row.replace(" ", ""))
        record = "".join(rows)
        if len(record) != 2 * size:
            sys.exit(f"record at line {i + 1}: {len(record) // 2} bytes printed, {size} declared")
        records.append(record)
if len(reports) != 4 or len(records) != 2:
    sys.exit(f"expected 4 reports and 2 records, found {len(reports)} and {len(records)}")

# The example's directory, as a directory file.
directory = {"date_format": 0, "bridges": [
    {"handle": 1, "name": "BRIDGE01", "bridge_number": "A", "perform_log_limit": 96,
     "ports": [{"handle": 101, "name": "RING1", "address": "10005A000001", "segment": "0A1"},
               {"handle": 102, "name": "RING2", "address": "10005A000002", "segment": "0B2"}]},
    {"handle": 2, "name": "MPBRIDGE", "bridge_number": "3", "perform_log_limit": 96},
]}
with tempfile.TemporaryDirectory() as tmp:
    tmp = Path(tmp)
    (tmp / "directory.json").write_text(json.dumps(directory))
    (tmp / "capture.jsonl").write_text("".join(json.dumps(r) + "\n" for r in reports))
    replay = subprocess.run([bridgeperf, "replay", "--directory", str(tmp / "directory.json"),
                             "--capture", str(tmp / "capture.jsonl"), "--db", str(tmp / "perf.db"),
                             "--library", library, "--quiet"],
                            capture_output=True, text=True, timeout=60)
    if replay.returncode != 0:
        sys.exit(f"bridgeperf replay exited with {replay.returncode}:\n{replay.stderr}")
    db = sqlite3.connect(f"file:{tmp / 'perf.db'}?mode=ro", uri=True)
    stored = [row[0] for row in db.execute("SELECT hex(raw) FROM record_bytes ORDER BY id")]
    db.close()
if stored != records:
    print("bridgeperf stored:", *stored, "the example printed:", *records, sep="\n")
    sys.exit("the example's records differ from bridgeperf's")
print(f"ok: output as expected; its {len(records)} records equal bridgeperf replay's")
