#!/usr/bin/env python3
# What a live `bridgeperf serve` stores equals, byte for byte, what one
# `bridgeperf replay` of the same lines stores, whatever the senders and the
# restarts do:
# - the lines sent in two server runs, stopped with SIGTERM between them, at
#   several places (after each log's first report, right after the first
#   report of a multiport port that joins late, when its bridge's other ports
#   already stored records, and some random ones);
# - two senders sending every line at once, in the same order, and in two
#   different interleavings of the bridges;
# - kill -9 of the server at random moments, a restart on the same database,
#   and every line without an answer sent again, until each line is
#   answered; also with --results, whose file must hold every answered line
#   of its run and only lines that were committed.
# For a small LAN (the demo's) and a larger one.  The reference is one replay
# of the lines into a fresh database; where no kill takes a line's outputs,
# the answers and the --notifications are the replay's too (a copy not newer
# than its log answered 1204, with no notification).
#
# "Equal": each log (kind, bridge, port) holds the same records with the same
# bytes, numbers (slots) and counter-fall verdicts, added in the same order,
# and the same newest time, traffic sums, kept report and limit.  Where every
# line reaches the server in one order (one sender, or two that keep the
# capture's order) the rows' order of addition across logs is the replay's
# too, and it is compared as well.  Where two senders interleave the bridges
# differently, the order between logs of different bridges follows whichever
# copy came first, so only the per-log comparison holds (the logs of one
# multiport bridge keep their order: a port's first record is numbered from
# its bridge's latest one).
#
# Settings lines are left out: they live in memory, and a restart starts
# afresh from the directory's settings.
#
# Usage (CTest): test_one_replay.py BRIDGEPERF SOURCE_DIR
# SERVE_TEST_SEED=N repeats a run's random choices; the seed is printed on failure.
import collections
import json
import os
import random
import re
import socket
import sqlite3
import subprocess
import threading
import time

import serve_support as ss

SLOTS_PER_BLOCK = 128
DEADLINE = 90.0  # seconds for any one sender to get all its answers
RESULT_SOURCE = re.compile(r"tcp:127\.0\.0\.1:(\d+)#\d+")  # a result's connection


# ---- the LANs and the reference ---------------------------------------------

class Lan:
    """A simulated LAN's directory, its report lines (settings lines left out, the last port
    of each multiport bridge joining late), and one replay of them as the reference."""

    def __init__(self, bridgeperf, tmp, name, sim_args, late_reports, split_every_log):
        self.name = name
        folder = os.path.join(tmp, name)
        self.directory, capture = ss.simulate(bridgeperf, folder, *sim_args)
        bridges = json.load(open(self.directory, encoding="utf-8"))["bridges"]
        addresses = {b["handle"]: [p["address"] for p in b.get("ports", [])] for b in bridges}
        self.log_of = []  # per line: (kind, handle, port address or "")
        lines = []
        for _, text in ss.capture_lines(capture):
            e = json.loads(text)
            if "report" not in e:
                continue
            port = ""
            if e["kind"] == "multiport":
                hexes = e["report"].replace(" ", "").upper()
                found = [a for a in addresses[e["bridge"]] if a.upper() in hexes]
                assert len(found) == 1, f"{name}: no single listed port in {text[:120]}"
                port = found[0]
            lines.append(text)
            self.log_of.append((e["kind"], e["bridge"], port))
        # A port added to a running bridge: the last port of each multiport bridge
        # starts reporting late_reports rounds after the others.
        drop, self.late_first = set(), []
        for handle, ports in addresses.items():
            if not ports or not any(k == "multiport" and h == handle for k, h, _ in self.log_of):
                continue
            late = [i for i, lg in enumerate(self.log_of) if lg == ("multiport", handle, ports[-1])]
            drop.update(late[:late_reports])
        keep = [i for i in range(len(lines)) if i not in drop]
        self.lines = [lines[i] for i in keep]
        self.log_of = [self.log_of[i] for i in keep]
        self.bridge_of = [lg[1] for lg in self.log_of]  # per line: the bridge handle
        for handle, ports in addresses.items():
            lg = ("multiport", handle, ports[-1] if ports else "")
            if lg in self.log_of:
                self.late_first.append(self.log_of.index(lg))
        assert self.late_first, f"{name}: the LAN has no multiport bridge"
        self.capture = os.path.join(tmp, name + ".jsonl")
        with open(self.capture, "w", encoding="utf-8") as f:
            f.write("".join(l + "\n" for l in self.lines))
        self.ref_db = os.path.join(tmp, name + "-replay.db")
        results, notes = self.ref_db + ".results", self.ref_db + ".notes"
        p = subprocess.run([bridgeperf, "replay", "--no-progress", "--directory", self.directory,
                            "--capture", self.capture, "--db", self.ref_db, "--results", results,
                            "--notifications", notes],
                           capture_output=True, text=True, timeout=120)
        assert p.returncode == 0, f"{name}: replay exit {p.returncode}: {p.stderr}"
        self.results = [json.loads(l) for l in open(results, encoding="utf-8")]
        assert [r["line"] for r in self.results] == list(range(1, len(self.lines) + 1))
        self.ref = stored(self.ref_db)
        self.notes = [(r["line"] - 1, r["type"], r["raw"])
                      for r in map(json.loads, open(notes, encoding="utf-8"))]
        assert self.notes, f"{name}: the replay sent no notification"
        # Each log's first line (or each bridge's): a split right after it leaves a log
        # that only primes.
        of = self.log_of if split_every_log else self.bridge_of
        self.first_of_split = sorted({lg: i for i, lg in reversed(list(enumerate(of)))}.values())
        # The late port's bridge has stored records before its first report.
        for i in self.late_first:
            handle = self.bridge_of[i]
            others = [j for j in range(i) if self.bridge_of[j] == handle]
            assert len(others) > 2 * len(addresses[handle]), f"{name}: the late port is not late"


def stored(db):
    """What a database holds, read with sqlite3: per log its row and its records (slot, kind,
    bytes, falls) in the order added; and every record (id, kind, bytes, falls) in order."""
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    try:
        rows = {i: (k, raw, falls) for i, k, raw, falls in
                con.execute("SELECT id, kind, raw, falls FROM record_bytes")}
        slots = collections.defaultdict(list)
        for log, block, ids in con.execute("SELECT log, block, ids FROM log_slots"):
            for n in range(len(ids) // 8):
                rid = int.from_bytes(ids[8 * n:8 * n + 8], "little")
                if rid:
                    slots[log].append((rid, block * SLOTS_PER_BLOCK + n))
        logs = {}
        for (lid, kind, bridge, port, *rest) in con.execute(
                "SELECT id, kind, bridge, port, newest, records, forwarded, discarded, fallen, "
                "kept, kept_handle, kept_time, kept_cont, capacity, first_id, last_id FROM logs"):
            in_order = sorted(slots[lid])
            assert all(rid in rows for rid, _ in in_order), f"{db}: a slot names no row"
            logs[(kind, bridge, port)] = {
                "row": tuple(rest[:-2]),
                "records": [(slot, *rows[rid]) for rid, slot in in_order],
                "ends": tuple(rest[-2:]),
            }
        listed = sum(len(v["records"]) for v in logs.values())
        assert listed == len(rows), f"{db}: {len(rows)} rows, {listed} in the logs' slots"
        every = [(i, *rows[i]) for i in sorted(rows)]
        return {"logs": logs, "every": every}
    finally:
        con.close()


def differences(ref, got, strict):
    """What differs between two stored() of databases, as text ('' when equal)."""
    out = []
    names = ("newest", "record count", "forwarded", "discarded", "fallen", "kept", "kept_handle",
             "kept_time", "kept_cont", "capacity")
    for key in sorted(set(ref["logs"]) | set(got["logs"])):
        a, b = ref["logs"].get(key), got["logs"].get(key)
        if a is None or b is None:
            out.append(f"log {key}: {'only served' if a is None else 'not served'}")
            continue
        for name, x, y in zip(names, a["row"], b["row"]):
            if x != y:
                def show(v):
                    return v.hex()[:24] + "..." if isinstance(v, bytes) else repr(v)
                out.append(f"log {key}: {name} {show(x)} in the replay, {show(y)} served")
        ra, rb = a["records"], b["records"]
        if len(ra) != len(rb):
            out.append(f"log {key}: {len(ra)} records in the replay, {len(rb)} served")
        for n, (x, y) in enumerate(zip(ra, rb)):
            if x != y:
                out.append(f"log {key}: record {n} (slot {x[0]} / {y[0]}) differs")
                break
        if strict and a["ends"] != b["ends"]:
            out.append(f"log {key}: first and last row {a['ends']} in the replay, "
                       f"{b['ends']} served")
    if strict and not out and ref["every"] != got["every"]:
        n = next((n for n, (x, y) in enumerate(zip(ref["every"], got["every"])) if x != y),
                 min(len(ref["every"]), len(got["every"])))
        out.append(f"the order of addition differs from row {n} on")
    return "\n".join(out[:20])


def first_apart(notes, ref):
    """The capture line (from 1) of the first notification where two lists part."""
    n = next((n for n, (a, b) in enumerate(zip(notes, ref)) if a != b), min(len(notes), len(ref)))
    return (notes if n < len(notes) else ref)[n][0] + 1


def assert_same(lan, db, strict, what):
    diff = differences(lan.ref, stored(db), strict)
    assert not diff, f"{lan.name}, {what}: the database differs from one replay:\n{diff}"


def plain(result):
    """An answer without its line number (and an error's wording)."""
    r = {k: v for k, v in result.items() if k not in ("line", "source")}
    return {"error": True} if "error" in r else r


# ---- a sender that resends what had no answer -----------------------------------

class Sender(threading.Thread):
    """Sends lines over the ingest socket of whichever server is up (set_server), a bounded
    window of unanswered lines at a time; when the connection ends it connects again and
    sends every line that has no answer yet, until each has one."""

    def __init__(self, lines, order, rng, window=256):
        super().__init__(daemon=True)
        self.lines = lines
        self.todo = collections.deque(order)
        self.answers = {}  # line index: its one answer
        self.sends = 0
        self.connections = {}  # (run, local port): line indexes in the order sent
        self.got_from = {}  # (run, local port): answers received, in order
        self.window = window
        self.rng = rng
        self.position = {i: p for p, i in enumerate(order)}
        self.allow = len(order)  # lines of order past this many are held back
        self.error = None
        self._server = None  # (the run's name, its ingest address)
        self._lock = threading.Lock()
        self.progress = threading.Condition(self._lock)

    def set_server(self, addr, run=None):
        """The server to send to (None: none is up); run names it apart from its address,
        which a later run may be given again."""
        with self._lock:
            self._server = None if addr is None else (addr if run is None else run, addr)

    def answered(self):
        with self._lock:
            return len(self.answers)

    def set_allow(self, allow):
        """Let the lines of order up to this many be sent (the others wait)."""
        with self._lock:
            self.allow = allow
            self.progress.notify_all()

    def run(self):
        try:
            self._run()
        except BaseException as e:  # reported by the test's thread
            self.error = e
        with self._lock:
            self.progress.notify_all()

    def _run(self):
        end = time.monotonic() + DEADLINE
        while self.todo:
            if time.monotonic() > end:
                raise AssertionError(f"{len(self.todo)} lines still unanswered after "
                                     f"{DEADLINE:.0f} s")
            with self._lock:
                server = self._server
            if server is None:
                time.sleep(0.01)
                continue
            try:
                sock = socket.create_connection(ss.split_addr(server[1]), timeout=30)
            except OSError:
                time.sleep(0.01)  # the server is down for a moment
                continue
            with self._lock:
                if self._server != server:
                    # Killed meanwhile: this may be the next run's server on the same port.
                    sock.close()
                    continue
            try:
                self._connection(sock, server)
            except OSError:
                pass  # the server went away: what has no answer is sent again
            finally:
                sock.close()

    def _connection(self, sock, server):
        key = (server[0], sock.getsockname()[1])
        sent = self.connections[key] = []
        got = self.got_from[key] = []
        window = self.window or self.rng.choice((1, 16, 256))
        reader = sock.makefile("rb")
        pending = 0  # of todo's first lines, sent on this connection and not answered
        while self.todo:
            out = []
            with self._lock:
                if not pending and self.position[self.todo[0]] >= self.allow:
                    # Held back: nothing in flight on this connection.
                    self.progress.wait(0.05)
                    if self._server != server:
                        return
                    continue
            while pending < min(len(self.todo), window) and \
                    self.position[self.todo[pending]] < self.allow:
                i = self.todo[pending]
                out.append(self.lines[i] + "\n")
                sent.append(i)
                pending += 1
            if out:
                self.sends += len(out)
                sock.sendall("".join(out).encode("utf-8"))
            line = reader.readline()
            if not line.endswith(b"\n"):
                return  # closed, perhaps in the middle of an answer
            answer = json.loads(line)
            got.append(answer)
            if answer.get("line") != len(got):
                raise AssertionError(f"answer {len(got)} of a connection says {answer}")
            with self._lock:
                i = self.todo.popleft()
                pending -= 1
                assert i not in self.answers, f"line {i + 1} answered twice"
                self.answers[i] = answer
                self.progress.notify_all()

    def finish(self, timeout=DEADLINE + 10):
        self.join(timeout)
        if self.is_alive():
            raise AssertionError("the sender did not end in time")
        if self.error:
            raise self.error


def send_all(addr, lines, order):
    """Every line of order over one connection to a server that stays up: the sender."""
    s = Sender(lines, order, random.Random(0))
    s.set_server(addr)
    s.start()
    s.finish()
    assert len(s.connections) == 1, f"{len(s.connections)} connections for one run"
    return s


def notifications(path, run, senders):
    """A server's --notifications file as (line index, type, raw), in the file's order; the
    lines found through the connections of the senders to that run."""
    sent = {port: lines for s in senders for (r, port), lines in s.connections.items()
            if r == run}
    out = []
    for note in map(json.loads, open(path, encoding="utf-8")):
        m = RESULT_SOURCE.fullmatch(note.get("source", ""))
        assert m and int(m.group(1)) in sent, f"{path}: a notification of no sender's: {note}"
        out.append((sent[int(m.group(1))][note["line"] - 1], note["type"], note["raw"]))
    return out


def stop_ok(server):
    rc = server.stop()
    assert rc == 0, f"serve exit {rc}: {server.stderr()}"


# ---- the cases ------------------------------------------------------------------

def splits(bridgeperf, tmp, lan, rng):
    """Two runs of the server, stopped with SIGTERM in between, split before line k."""
    n = len(lan.lines)
    at = set(i + 1 for i in lan.first_of_split) | set(i + 1 for i in lan.late_first)
    at |= set(lan.late_first) | {1, n - 1} | {rng.randrange(1, n) for _ in range(3)}
    for k in sorted(at):
        db = os.path.join(tmp, f"{lan.name}-split{k}.db")
        answers, notes = {}, []
        for part in (range(0, k), range(k, n)):
            path = f"{db}.{part.start}.notes"
            server = ss.Server(bridgeperf, lan.directory, db, tmp,
                               extra=("--notifications", path))
            try:
                s = send_all(server.ingest, lan.lines, list(part))
                answers.update(s.answers)
            finally:
                stop_ok(server)
            notes += notifications(path, server.ingest, [s])
        bad = [i + 1 for i in range(n) if plain(answers[i]) != plain(lan.results[i])]
        assert not bad, f"{lan.name}, split before line {k + 1}: answers differ from the " \
                        f"replay's at lines {bad[:10]}"
        assert notes == lan.notes, f"{lan.name}, split before line {k + 1}: the " \
            f"notifications differ from the replay's from line {first_apart(notes, lan.notes)}"
        assert_same(lan, db, True, f"split before line {k + 1}")
    return len(at)


def interleaved(lan, rng):
    """The lines in another order that keeps each bridge's lines in their order."""
    queues = collections.defaultdict(collections.deque)
    for i, b in enumerate(lan.bridge_of):
        queues[b].append(i)
    order = []
    while queues:
        b = rng.choice(sorted(queues))
        # A few lines of one bridge at a time, as a sender that catches up would.
        for _ in range(rng.randint(1, 8)):
            if queues[b]:
                order.append(queues[b].popleft())
        if not queues[b]:
            del queues[b]
    return order


def two_senders(bridgeperf, tmp, lan, rng):
    """Two connections, each sending every line at once."""
    n = len(lan.lines)
    kept_order = list(range(n))
    cases = (("in the same order", kept_order, kept_order, True),
             ("the second bridge by bridge", kept_order, interleaved(lan, rng), False),
             ("each bridge by bridge", interleaved(lan, rng), interleaved(lan, rng), False))
    for name, first, second, strict in cases:
        db = os.path.join(tmp, f"{lan.name}-two-{len(os.listdir(tmp))}.db")
        server = ss.Server(bridgeperf, lan.directory, db, tmp,
                           extra=("--notifications", db + ".notes"))
        senders = [Sender(lan.lines, order, rng) for order in (first, second)]
        try:
            for s in senders:
                s.set_server(server.ingest)
                s.start()
            for s in senders:
                s.finish()
        finally:
            stop_ok(server)
        for i in range(n):
            a, b = (plain(s.answers[i]) for s in senders)
            ref = plain(lan.results[i])
            # The copy that came first does what the replay did; the other is not newer.
            twice = (ref, {"call": ref["call"], "rc": 1204})
            assert sorted((a, b), key=json.dumps) == sorted(twice, key=json.dumps), \
                f"{lan.name}, two senders {name}: line {i + 1} answered {a} and {b}; " \
                f"the replay's answer {ref}"
        # Each line's notifications once, from the copy that came first.
        notes = notifications(db + ".notes", server.ingest, senders)
        if not strict:
            notes, ref_notes = sorted(notes), sorted(lan.notes)
        else:
            ref_notes = lan.notes
        assert notes == ref_notes, f"{lan.name}, two senders {name}: the notifications differ " \
            f"from the replay's from line {first_apart(notes, ref_notes)}"
        assert_same(lan, db, strict, f"two senders {name}")
    return len(cases)


def sanitized(bridgeperf):
    """The program was built with the sanitizers (the build says so through the environment;
    a program run by hand is looked at)."""
    if os.environ.get("PNPFN_SANITIZED"):
        return True
    with open(bridgeperf, "rb") as f:
        body = f.read()
    return b"__asan_init" in body or b"__ubsan_handle" in body


def kills(bridgeperf, tmp, lan, rng, count, results, senders=1):
    """kill -9 at random moments, restarts on the same database, every line without an
    answer sent again (by each sender); with results, each run's --results file held to its
    answers."""
    what = f"{count} kills" + (" with --results" if results else "") + \
        (f", {senders} senders" if senders > 1 else "")
    tag = os.path.join(tmp, f"{lan.name}-kill-{len(os.listdir(tmp))}")
    db = tag + ".db"
    n = len(lan.lines)
    order = list(range(n))
    sending = [Sender(lan.lines, order, rng, window=0) for _ in range(senders)]
    runs = []  # (run number, results file or None)
    started = 0
    kills_at_start = 0
    terms = 0
    server = None

    def start():
        nonlocal started
        started += 1
        out = f"{tag}-results-{started}.jsonl" if results else None
        extra = ("--results", out) if out else ()
        s = ss.Server(bridgeperf, lan.directory, db, tmp, extra=extra,
                      ready_file=f"{tag}-ready-{started}.json")
        runs.append((started, out))
        return s

    def to_all(call, *args):
        for s in sending:
            getattr(s, call)(*args)

    to_all("start")
    try:
        for k in range(count + count // 4):
            if rng.random() < 0.15:
                # A kill while the server opens the database and primes.
                p = subprocess.Popen([bridgeperf, "serve", "--directory", lan.directory, "--db",
                                      db, "--http", "127.0.0.1:0", "--ingest", "127.0.0.1:0"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
                time.sleep(rng.uniform(0, 0.05))
                p.kill()
                p.wait(30)
                kills_at_start += 1
            server = start()
            # Some lines let through, the kill after some of their answers: lines are in
            # flight, queued, committed without an answer, or all answered and idle.
            base = min(s.answered() for s in sending)
            allow = min(n - 1, base + rng.randint(1, 8 * n // (5 * count)))
            target = rng.randint(base, allow)
            first = rng.choice(sending)  # the one whose answers time the kill
            to_all("set_allow", allow)
            to_all("set_server", server.ingest, started)
            with first.progress:
                ok = first.progress.wait_for(
                    lambda: len(first.answers) >= target or not first.is_alive(), 30)
            assert ok, f"no progress to {target} answers (at {first.answered()})"
            if rng.random() < 0.5:
                time.sleep(rng.uniform(0, 0.01))
            to_all("set_server", None)
            if k % 5 == 4:
                # Every fifth stop a SIGTERM, lines in flight all the same.
                stop_ok(server)
                terms += 1
            else:
                server.kill()
            server = None
        server = start()
        to_all("set_allow", n)
        to_all("set_server", server.ingest, started)
        to_all("finish")
        stop_ok(server)
        server = None
    finally:
        to_all("set_server", None)
        if server:
            server.kill()
        for s in sending:
            if s.is_alive():
                s.todo.clear()  # ends it at its next answer or connection
                s.join(35)

    not_stored_again = 0
    for i in range(n):
        ref = plain(lan.results[i])
        got = [plain(s.answers[i]) for s in sending]
        # Committed before a kill, unanswered, sent again (or the other sender's copy
        # came first): not newer than its log.
        for a in got:
            assert a in (ref, {"call": ref["call"], "rc": 1204}), \
                f"{lan.name}, {what}: line {i + 1} answered {a}; the replay's answer {ref}"
        assert ref.get("rc") != 0 or got.count(ref) <= 1, \
            f"{lan.name}, {what}: line {i + 1} taken by the library twice: {got}"
        not_stored_again += got.count({"call": ref["call"], "rc": 1204}) - (senders - 1)
    figures = {"kills": started - 1 - terms, "at start": kills_at_start, "SIGTERM": terms,
               "runs": started, "resent": sum(s.sends for s in sending) - senders * n,
               "committed, unanswered, answered 1204 when resent": not_stored_again}
    if results:
        figures["in a results file, unanswered"] = check_results_files(sending, runs)
    assert_same(lan, db, True, what)
    return figures


def check_results_files(sending, runs):
    """Each run's results file holds a result for every line that the run answered, the same
    result; and a line that it holds but whose answer the kill took (a committed line) is
    found not newer when it comes again."""
    unanswered = 0
    for run, path in runs:
        by_port = {port: (s, sent, s.got_from[(r, port)])
                   for s in sending for (r, port), sent in s.connections.items() if r == run}
        with open(path, "rb") as f:
            body = f.read()
        complete = body[:body.rfind(b"\n") + 1] if b"\n" in body else b""  # a kill mid-write
        held = set()
        for text in complete.decode("utf-8").splitlines():
            r = json.loads(text)
            m = RESULT_SOURCE.fullmatch(r.get("source", ""))
            assert m and int(m.group(1)) in by_port, f"{path}: a result of no sender's: {r}"
            sender, sent, got = by_port[int(m.group(1))]
            n = r["line"]
            assert 1 <= n <= len(sent), f"{path}: a result of a line not sent: {r}"
            i = sent[n - 1]
            held.add((int(m.group(1)), n))
            if n <= len(got):
                assert plain(got[n - 1]) == plain(r), f"{path}: {r}, but answered {got[n - 1]}"
            elif r.get("rc") == 0:
                unanswered += 1
                final = sender.answers[i]
                assert final.get("rc") == 1204, \
                    f"{path}: {r} for line {i + 1}, committed, yet sent again it was {final}"
        for port, (_, sent, got) in by_port.items():
            missing = [n for n in range(1, len(got) + 1) if (port, n) not in held]
            assert not missing, f"{path}: no result for the answered lines {missing[:10]} " \
                                f"of the connection from port {port}"
    return unanswered


def run(bridgeperf, source_dir):
    seed = int(os.environ.get("SERVE_TEST_SEED") or random.SystemRandom().randrange(1 << 32))
    try:
        with ss.workdir("bp-one-replay-") as tmp:
            cases(bridgeperf, tmp, seed)
    except BaseException:
        print(f"seed {seed} (SERVE_TEST_SEED={seed} repeats it)")
        raise


def cases(bridgeperf, tmp, seed):
    begun = time.monotonic()
    rng = random.Random(seed)
    lans = [Lan(bridgeperf, tmp, "demo", ("--hours", "24", "--seed", "1"), 8, True),
            Lan(bridgeperf, tmp, "larger", ("--twoport", "10", "--multiport", "3", "--ports",
                                            "6", "--hours", "36", "--seed", "7"), 12, False)]
    for lan in lans:
        t = time.monotonic()
        k = splits(bridgeperf, tmp, lan, rng)
        t2 = time.monotonic()
        c = two_senders(bridgeperf, tmp, lan, rng)
        print(f"{lan.name} ({len(lan.lines)} lines, {len(lan.ref['every'])} records): "
              f"{k} splits as one replay ({t2 - t:.1f} s); two senders, {c} orders "
              f"({time.monotonic() - t2:.1f} s)")
    if sanitized(bridgeperf):
        print("kill -9 cases skipped: a sanitized build")
    else:
        for lan, count, results, senders in ((lans[0], 20, False, 1), (lans[0], 20, True, 1),
                                             (lans[0], 20, True, 2), (lans[1], 24, False, 1),
                                             (lans[1], 24, True, 1)):
            t = time.monotonic()
            figures = kills(bridgeperf, tmp, lan, rng, count, results, senders)
            print(f"{lan.name}, kill -9{' with --results' if results else ''}, {senders} "
                  f"sender{'s' if senders > 1 else ''}: {figures} ({time.monotonic() - t:.1f} s)")
    print(f"all cases in {time.monotonic() - begun:.1f} s")


if __name__ == "__main__":
    ss.main(run)
