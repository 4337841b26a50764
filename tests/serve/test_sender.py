#!/usr/bin/env python3
# The example sender (examples/serve/send.py) against a real `bridgeperf
# serve`: what it prints and what the server stores match a `replay` of the
# same capture, also across a line too long for the server (which closes the
# connection after answering it); and across a kill -9 and a restart of the
# server mid-stream, every line gets exactly one answer and no interval is
# stored twice or lost once answered.  Lines of any bytes get their answers,
# and no answer, however odd, makes the sender crash.
#
# Usage (CTest): test_sender.py BRIDGEPERF SOURCE_DIR
import collections
import json
import os
import socket
import subprocess
import sys
import threading
import time

import serve_support as ss


def log_of(r):
    return (r["kind"], r["achBridgeName"], r.get("achAdapAddr", ""))


def counters(r):
    """A record without its numbering, which a restart may shift, and its interval, which a
    bridge whose reports need no deltas counts as 60 s after a restart."""
    return {k: v for k, v in r.items() if k not in ("raw", "usSequenceNo", "lIntervalSeconds")}


def replay(bridgeperf, directory, capture, db):
    results = db + ".results"
    p = subprocess.run([bridgeperf, "replay", "--no-progress", "--directory", directory,
                        "--capture", capture, "--db", db, "--results", results],
                       capture_output=True, text=True)
    assert p.returncode in (0, 1), f"replay exit {p.returncode}: {p.stderr}"
    with open(results, encoding="utf-8") as f:
        return [json.loads(l) for l in f]


def sender(source_dir, capture, addr, *args):
    return subprocess.Popen([sys.executable, os.path.join(source_dir, "examples/serve/send.py"),
                             capture, addr, *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def same_as_replay(bridgeperf, source_dir, tmp, directory, capture):
    """One uninterrupted run, a line over 1 MiB in the middle, an online backup on the way."""
    lines = open(capture, encoding="utf-8").read().splitlines()
    lines.insert(len(lines) // 2, '{"reset": true, "pad": "' + "x" * (1 << 20) + '"}')
    long_capture = os.path.join(tmp, "long.jsonl")
    with open(long_capture, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    expected = replay(bridgeperf, directory, long_capture, os.path.join(tmp, "replay.db"))

    db = os.path.join(tmp, "serve.db")
    backup = os.path.join(tmp, "backup.db")
    server = ss.Server(bridgeperf, directory, db, tmp)
    try:
        p = sender(source_dir, long_capture, server.ingest, "--rate", "200")
        # The online backup of the operator's guide, while the server commits.
        first = "".join(p.stdout.readline() for _ in range(30))
        b = subprocess.run(["sqlite3", db, f".backup {backup}"], capture_output=True, text=True)
        assert b.returncode == 0 and not b.stderr, f"sqlite3 .backup: {b.stderr}"
        out, err = p.communicate(timeout=120)
        out = first + out
        assert p.returncode == 0, f"send.py exit {p.returncode}: {err}"
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        rc = server.stop()
    assert rc == 0, f"serve exit {rc}: {server.stderr()}"
    check = subprocess.run(["sqlite3", backup, "PRAGMA integrity_check"], capture_output=True,
                           text=True)
    assert check.stdout.strip() == "ok", check.stdout + check.stderr
    got = [json.loads(l) for l in out.splitlines()]
    # Error texts may be worded apart; which lines failed, and every other
    # answer, must not.
    def plain(results):
        return [{"line": r["line"], "error": True} if "error" in r else r for r in results]
    assert plain(got) == plain(expected), \
        "\n".join(f"{a} / {b}" for a, b in zip(plain(got), plain(expected)) if a != b)
    assert "reconnecting" in err, f"the long line should have closed the connection: {err!r}"
    served = ss.records(bridgeperf, db)
    assert served == ss.records(bridgeperf, os.path.join(tmp, "replay.db"))
    # The backup holds what was committed when it was taken: records of the end, each log's
    # up to some point (a circular log may have replaced some since).
    saved = ss.records(bridgeperf, backup)
    assert saved, "the backup holds no record"
    limits = {b["name"]: b.get("perform_log_limit", 96)
              for b in json.load(open(directory, encoding="utf-8"))["bridges"]}
    final = {(log_of(r), r["time"]): r for r in served}
    counts = collections.Counter(log_of(r) for r in served)
    for r in saved:
        if counts[log_of(r)] < limits[r["achBridgeName"]]:  # a log that never wrapped
            assert final.get((log_of(r), r["time"])) == r, f"backup record not in the end: {r}"
    return len(got), len(served), len(saved)


def across_a_kill(bridgeperf, source_dir, tmp, directory, capture):
    """kill -9 of the server while the sender is mid-stream, then a restart on the same port."""
    replay_db = os.path.join(tmp, "replay-whole.db")
    replay(bridgeperf, directory, capture, replay_db)
    expected = {(log_of(r), r["time"]): r for r in ss.records(bridgeperf, replay_db)}
    limits = {b["name"]: b.get("perform_log_limit", 96)
              for b in json.load(open(directory, encoding="utf-8"))["bridges"]}
    wanted = [n for n, _ in ss.capture_lines(capture)]
    names = {b["handle"]: b["name"] for b in json.load(open(directory, encoding="utf-8"))["bridges"]}
    reports = {n: (names.get(e.get("bridge")), e.get("time"))
               for n, e in ((n, json.loads(t)) for n, t in ss.capture_lines(capture))}

    db = os.path.join(tmp, "kill.db")
    server = ss.Server(bridgeperf, directory, db, tmp)
    ingest = server.ingest  # the port it took; the restart takes it again
    p = sender(source_dir, capture, server.ingest, "--rate", "60")
    out = []
    try:
        # Some answers, then the kill.
        while len(out) < len(wanted) // 3:
            line = p.stdout.readline()
            assert line, f"send.py ended early: {p.stderr.read()}"
            out.append(json.loads(line))
        server.kill()
        before_kill = list(out)
        # The same port at once: a restarted server must be able to take it.
        server = ss.Server(bridgeperf, directory, db, tmp, ingest=ingest)
        rest, err = p.communicate(timeout=120)
        assert p.returncode == 0, f"send.py exit {p.returncode}: {err}"
        out += [json.loads(l) for l in rest.splitlines()]
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        rc = server.stop()
    assert rc == 0, f"serve exit {rc}: {server.stderr()}"
    assert [a["line"] for a in out] == wanted, "each line answered once, in capture order"

    stored = ss.records(bridgeperf, db)
    keys = [(log_of(r), r["time"]) for r in stored]
    dup = [k for k, n in collections.Counter(keys).items() if n > 1]
    assert not dup, f"intervals stored twice: {dup}"
    # Every stored interval is one that a replay stores, with the same counts.
    for r in stored:
        k = (log_of(r), r["time"])
        if k in expected:
            assert counters(r) == counters(expected[k]), (r, expected[k])
    # What was answered before the kill is there (logs that never wrapped),
    # and a restart costs each log at most the one interval that primes it.
    by_log = collections.Counter(log_of(r) for r in stored)
    full = {lg for lg, n in by_log.items() if n >= limits[lg[1]]}
    answered = {reports[a["line"]] for a in before_kill if a.get("rc") == 0}
    for k in expected:
        if k[0] not in full and (k[0][1], k[1]) in answered:
            assert k in keys, f"answered before the kill but not stored: {k}"
    lost = collections.Counter(k[0] for k in expected if k[0] not in full and k not in keys)
    assert all(n <= 1 for n in lost.values()), f"more than one interval lost per log: {lost}"
    return len(before_kill), sum(lost.values())


def any_bytes(bridgeperf, source_dir, tmp, directory, capture):
    """A capture with bytes that are not UTF-8 and a settings line: one answer each, in order,
    as valid JSON; then a peer that answers nothing sensible: the sender gives up, not crashes."""
    reports = [t.encode() for _, t in ss.capture_lines(capture)][:6]
    lines = reports[:3] + [b'{"time": "\xff\xc3"}', b'{"status_flags": 64}'] + reports[3:]
    odd = os.path.join(tmp, "odd.jsonl")
    with open(odd, "wb") as f:
        f.write(b"\n".join(lines) + b"\n")
    server = ss.Server(bridgeperf, directory, os.path.join(tmp, "bytes.db"), tmp)
    try:
        p = sender(source_dir, odd, server.ingest)
        out, err = p.communicate(timeout=60)
    finally:
        rc = server.stop()
    assert p.returncode == 0, f"send.py exit {p.returncode}: {err}"
    assert rc == 0, f"serve exit {rc}: {server.stderr()}"
    got = [json.loads(l) for l in out.splitlines()]
    assert [a["line"] for a in got] == list(range(1, len(lines) + 1)), out
    assert "\ufffd" in got[3]["error"], got[3]
    assert "--ingest-settings" in got[4]["error"], got[4]

    # A peer that answers junk: bytes that are not UTF-8, JSON that is no
    # object, an object without the line, a line cut short.
    answers = [b"\xff\xfe\n", b"[1, 2]\n", b"42\n", b'{"error": 7}\n', b'{"line": 1',
               b"[" * 100000 + b"\n"]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(0.5)
    done = threading.Event()

    def serve_junk():
        i = 0
        while not done.is_set():
            try:
                conn, _ = listener.accept()
            except OSError:
                continue
            with conn:
                conn.recv(65536)
                conn.sendall(answers[i % len(answers)])
            i += 1

    t = threading.Thread(target=serve_junk)
    t.start()
    try:
        addr = f"127.0.0.1:{listener.getsockname()[1]}"
        p = sender(source_dir, odd, addr, "--give-up", "7")
        out, err = p.communicate(timeout=60)
    finally:
        done.set()
        t.join()
        listener.close()
    assert p.returncode == 1 and "giving up" in err and "Traceback" not in err, (p.returncode, err)
    assert out == "", out
    return len(got), err.count("reconnecting")


def run(bridgeperf, source_dir):
    with ss.workdir("bp-sender-") as tmp:
        directory, capture = ss.simulate(bridgeperf, os.path.join(tmp, "lan"), "--hours", "3",
                                         "--seed", "5")
        answers, stored, saved = same_as_replay(bridgeperf, source_dir, tmp, directory, capture)
        print(f"uninterrupted: {answers} answers, {stored} records, as replay; "
              f"an online backup on the way held {saved}")
        answered, tries = any_bytes(bridgeperf, source_dir, tmp, directory, capture)
        print(f"bytes that are not UTF-8: {answered} answers; a junk peer: {tries} tries, "
              "then gave up")
        before, lost = across_a_kill(bridgeperf, source_dir, tmp, directory, capture)
        print(f"kill -9 after {before} answers: every line answered once, "
              f"{lost} intervals spent priming after the restart")


if __name__ == "__main__":
    ss.main(run)
