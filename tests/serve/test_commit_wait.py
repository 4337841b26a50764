#!/usr/bin/env python3
# Commits that another program's lock or a full disk stops: `bridgeperf serve`
# keeps the lines, tries the same batch again until it succeeds, and then
# answers every line, its database equal to one replay of the lines.
# - another program holds the database in BEGIN EXCLUSIVE for three times
#   --busy-timeout while more lines come than the queue holds (the sender
#   waits, nothing is lost): no answer
#   meanwhile, /healthz 503 naming the reason and since when, the failures
#   counted in /metrics; after the release every line is answered and
#   /healthz is 200 again;
# - the same with the database on a tmpfs that is filled up, then given room
#   (root only: skipped otherwise);
# - SIGTERM while a commit waits: one more try, then exit 2, each line not
#   committed named by connection and line, none answered.
#
# Usage (CTest): test_commit_wait.py BRIDGEPERF SOURCE_DIR
import errno
import json
import os
import re
import select
import sqlite3
import subprocess
import threading
import time

import serve_support as ss
from test_one_replay import differences, stored

BUSY = 1.0  # --busy-timeout, seconds
HOLD = 3 * BUSY


def report_lines(bridgeperf, tmp):
    """The report lines of a simulated LAN (settings lines left out: they live in memory)."""
    directory, capture = ss.simulate(bridgeperf, os.path.join(tmp, "lan"), "--twoport", "10",
                                     "--multiport", "3", "--ports", "6", "--hours", "90",
                                     "--seed", "5")
    lines = [t for _, t in ss.capture_lines(capture) if "report" in json.loads(t)]
    return directory, lines


def replay(bridgeperf, directory, lines, db):
    capture = db + ".jsonl"
    with open(capture, "w", encoding="utf-8") as f:
        f.write("".join(l + "\n" for l in lines))
    p = subprocess.run([bridgeperf, "replay", "--no-progress", "--directory", directory,
                        "--capture", capture, "--db", db], capture_output=True, text=True,
                       timeout=120)
    assert p.returncode == 0, f"replay exit {p.returncode}: {p.stderr}"
    return stored(db)


def health(srv):
    return ss.http_get(srv.http, "/healthz")


def failures(srv, reason):
    _, text = ss.http_get(srv.http, "/metrics")
    m = re.search(r'^bridgeperf_commit_failures_total\{reason="%s"\} (\d+)$' % reason, text, re.M)
    assert m, f"no commit failure counter for {reason} in /metrics"
    return int(m.group(1))


def queue_lines(srv):
    _, text = ss.http_get(srv.http, "/metrics")
    return int(re.search(r"^bridgeperf_queue_lines (\d+)$", text, re.M).group(1))


def no_answer_for(ingest, seconds):
    """Nothing comes back on the ingest connection for that long."""
    readable, _, _ = select.select([ingest.sock], [], [], seconds)
    assert not readable, "an answer came while the commit waited"


def send_in_background(ingest, lines):
    t = threading.Thread(target=ingest.send, args=(lines,), daemon=True)
    t.start()
    return t


def started(bridgeperf, directory, db, tmp):
    return ss.Server(bridgeperf, directory, db, tmp, extra=["--busy-timeout", str(BUSY)])


def waits_then_answers(bridgeperf, tmp, directory, lines, ref, db, reason, stop_commits,
                       let_go):
    """The server answers the first lines, then stop_commits() makes commits fail with
    reason; the rest waits unanswered until let_go(), then all is answered."""
    first, rest = lines[:200], lines[200:]
    srv = started(bridgeperf, directory, db, tmp)
    try:
        ingest = ss.Ingest(srv.ingest, timeout=60)
        ingest.send(first)
        assert len(ingest.answers(len(first))) == len(first)
        stop_commits()
        begun = time.monotonic()
        # A few lines, whose commit fails; then the rest, which waits in the queue.
        ingest.send(rest[:100])
        status, body = ss.wait_for(
            "/healthz 503", lambda: (lambda r: r if r[0] == 503 else None)(health(srv)))
        assert reason in body and "(since 20" in body, body
        assert failures(srv, reason) >= 1
        sender = send_in_background(ingest, rest[100:])
        no_answer_for(ingest, max(0.0, HOLD - (time.monotonic() - begun)))
        # No line is taken while the commit waits; the server stops reading once
        # its queue is full (8192 lines), and the sender waits.
        queued = queue_lines(srv)
        assert queued >= 8192, f"{queued} lines queued"
        assert health(srv)[0] == 503
        let_go()
        answers = ingest.answers(len(rest))
        assert [a["line"] for a in answers] == list(range(len(first) + 1, len(lines) + 1))
        sender.join(30)
        ss.wait_for("/healthz 200", lambda: health(srv)[0] == 200)
        ingest.close()
        rc = srv.stop()
        err = srv.stderr()
        assert rc == 0, f"serve exit {rc}:\n{err}"
        assert "tried again" in err and "commit succeeded after" in err, err
    finally:
        if srv.rc is None:
            srv.kill()
    diff = differences(ref, stored(db), True)
    assert not diff, f"{reason}: the database is not one replay of the lines:\n{diff}"


def held_by_another_program(bridgeperf, tmp, directory, lines, ref):
    db = os.path.join(tmp, "busy.db")
    holder = {}

    def hold():
        con = sqlite3.connect(db, timeout=10, isolation_level=None)
        con.execute("BEGIN EXCLUSIVE")
        holder["con"] = con

    def release():
        holder["con"].execute("ROLLBACK")
        holder["con"].close()

    waits_then_answers(bridgeperf, tmp, directory, lines, ref, db, "busy", hold, release)


def full_disk(bridgeperf, tmp, directory, lines, ref):
    if os.geteuid() != 0:
        print("full disk case skipped: mounting a tmpfs needs root")
        return
    mnt = os.path.join(tmp, "small")
    os.mkdir(mnt)
    p = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", mnt],
                       capture_output=True, text=True)
    if p.returncode != 0:
        print(f"full disk case skipped: cannot mount a tmpfs: {p.stderr.strip()}")
        return
    filler = os.path.join(mnt, "filler")
    try:
        db = os.path.join(mnt, "full.db")

        def fill():
            fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
            try:
                for size in (1 << 20, 4096, 1):  # down to the last byte
                    try:
                        while True:
                            os.write(fd, b"\0" * size)
                    except OSError as e:
                        assert e.errno == errno.ENOSPC, e
            finally:
                os.close(fd)

        waits_then_answers(bridgeperf, tmp, directory, lines, ref, db, "full", fill,
                           lambda: os.remove(filler))
    finally:
        subprocess.run(["umount", mnt], capture_output=True)
        if os.path.ismount(mnt):
            subprocess.run(["umount", "-l", mnt], capture_output=True)


def stopped_while_waiting(bridgeperf, tmp, directory, lines):
    db = os.path.join(tmp, "stopped.db")
    first, rest = lines[:200], lines[200:500]
    ref = replay(bridgeperf, directory, first, os.path.join(tmp, "first.db"))
    srv = started(bridgeperf, directory, db, tmp)
    con = None
    try:
        ingest = ss.Ingest(srv.ingest, timeout=30)
        ingest.send(first)
        ingest.answers(len(first))
        con = sqlite3.connect(db, timeout=10, isolation_level=None)
        con.execute("BEGIN EXCLUSIVE")
        ingest.send(rest)
        ss.wait_for("/healthz 503", lambda: health(srv)[0] == 503)
        begun = time.monotonic()
        rc = srv.stop()
        took = time.monotonic() - begun
        err = srv.stderr()
        assert rc == 2, f"serve exit {rc} after SIGTERM while a commit waited:\n{err}"
        assert took >= BUSY * 0.9, f"no last try: stopped in {took:.2f} s"
        m = re.search(r"(tcp:127\.0\.0\.1:\d+#1): lines (\d+) to (\d+) are lost", err)
        assert m, f"the lines not committed are not named:\n{err}"
        assert (int(m.group(2)), int(m.group(3))) == (len(first) + 1, len(first) + len(rest)), err
        assert ingest.reader.readline() == b"", "a line not committed was answered"
        ingest.close()
    finally:
        if srv.rc is None:
            srv.kill()
        if con:
            con.execute("ROLLBACK")
            con.close()
    diff = differences(ref, stored(db), True)
    assert not diff, f"after the stop, the database is not one replay of the lines answered:\n{diff}"


def run(bridgeperf, source_dir):
    with ss.workdir("bp-commit-wait-") as tmp:
        directory, lines = report_lines(bridgeperf, tmp)
        ref = replay(bridgeperf, directory, lines, os.path.join(tmp, "replay.db"))
        for case in (held_by_another_program, full_disk):
            t = time.monotonic()
            case(bridgeperf, tmp, directory, lines, ref)
            print(f"{case.__name__}: {len(lines)} lines, as one replay "
                  f"({time.monotonic() - t:.1f} s)")
        stopped_while_waiting(bridgeperf, tmp, directory, lines)
        print("stopped while waiting: exit 2, the lines named")


if __name__ == "__main__":
    ss.main(run)
