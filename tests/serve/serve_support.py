# Helpers of the tests that drive a real `bridgeperf serve` from outside:
# a simulated LAN, the server started and stopped by its own pid, capture
# lines sent over the ingest socket, HTTP reads, and the records as the
# `records` command lists them.  Standard library only.
import contextlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.parse
import urllib.request

SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests


def skip(why):
    print("SKIPPED: " + why)
    sys.exit(SKIP)


def tool(name, env_var):
    """A program from an environment variable, else from PATH; skips when missing."""
    path = os.environ.get(env_var) or shutil.which(name)
    if not path or not os.access(path, os.X_OK):
        skip(f"{name} not found (install it, or name it in ${env_var})")
    return path


def wait_for(what, check, timeout=20.0, step=0.1):
    """Calls check() until it returns something true; fails after timeout seconds."""
    end = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > end:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(step)


def split_addr(addr):
    host, port = addr.rsplit(":", 1)
    return host.strip("[]"), int(port)


def capture_lines(path):
    """The capture's lines that get an answer: [(line number, text without newline)]."""
    out = []
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            text = line.rstrip("\n")
            if text.strip(" \t\r") and not text.startswith("#"):
                out.append((n, text))
    return out


def simulate(bridgeperf, out, *args):
    subprocess.run([bridgeperf, "simulate", "--out", out, *args], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(out, "directory.json"), os.path.join(out, "capture.jsonl")


def records(bridgeperf, db, *args):
    """The records as `records --format json` lists them."""
    p = subprocess.run([bridgeperf, "records", "--db", db, "--format", "json", *args],
                       check=True, capture_output=True, text=True)
    return [json.loads(l) for l in p.stdout.splitlines() if l.strip()]


def http_get(addr, path, timeout=10):
    """(status, body as text) of a GET on http://addr/path."""
    try:
        with urllib.request.urlopen(f"http://{addr}{path}", timeout=timeout) as r:
            return r.status, r.read().decode("utf-8")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("utf-8", "replace")


class Server:
    """`bridgeperf serve` on loopback, port 0 for both sockets unless given."""

    def __init__(self, bridgeperf, directory, db, workdir, http="127.0.0.1:0",
                 ingest="127.0.0.1:0", extra=(), argv=None, ready_file=None):
        """argv and ready_file: a command line of one's own, which writes that ready file."""
        self.ready_file = ready_file or os.path.join(workdir, "ready.json")
        self.stderr_path = os.path.join(workdir, f"serve-{time.monotonic_ns()}.err")
        args = argv or [bridgeperf, "serve", "--directory", directory, "--db", db, "--http",
                        http, "--ingest", ingest, "--ready-file", self.ready_file, *extra]
        self.err = open(self.stderr_path, "w+", encoding="utf-8")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.err)
        self.rc = None
        try:
            ready = wait_for("the server's ready file", self._ready)
        except BaseException:
            self.kill()
            raise
        self.http, self.ingest = ready["http"], ready["ingest"]

    def _ready(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"serve exited with {self.proc.returncode} before it was "
                                 f"ready:\n{self.stderr()}")
        try:
            with open(self.ready_file, encoding="utf-8") as f:
                ready = json.load(f)
        except (FileNotFoundError, json.JSONDecodeError):
            return None
        # A file that a killed server left is removed by the new one at start.
        return ready if ready.get("pid") == self.proc.pid else None

    def stderr(self):
        if not self.err.closed:
            self.err.flush()
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self, timeout=30):
        """SIGTERM to its pid, then its exit status (SIGKILL if it does not end in time)."""
        if self.rc is None:
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
            try:
                self.rc = self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.kill()
                raise AssertionError(f"serve did not stop within {timeout} s of SIGTERM")
            self.err.close()
        return self.rc

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.rc = self.proc.wait()
        self.err.close()


class Ingest:
    """One ingest connection: lines out, answers (one JSON object each) back."""

    def __init__(self, addr, timeout=30):
        self.sock = socket.create_connection(split_addr(addr), timeout=timeout)
        self.reader = self.sock.makefile("rb")

    def send(self, lines):
        self.sock.sendall("".join(l + "\n" for l in lines).encode("utf-8"))

    def answers(self, n):
        out = []
        for _ in range(n):
            line = self.reader.readline()
            if not line:
                raise AssertionError(f"ingest closed after {len(out)} of {n} answers")
            out.append(json.loads(line))
        return out

    def close(self):
        self.reader.close()
        self.sock.close()


@contextlib.contextmanager
def workdir(prefix):
    """A temporary folder, removed afterwards unless KEEP_SERVE_TEST_FILES is set."""
    d = tempfile.mkdtemp(prefix=prefix)
    try:
        yield d
    finally:
        if os.environ.get("KEEP_SERVE_TEST_FILES"):
            print("files kept in " + d)
        else:
            shutil.rmtree(d, ignore_errors=True)


def main(run):
    """Runs run(bridgeperf, source dir) with the arguments CTest passes; exit 1 on failure."""
    if len(sys.argv) != 3:
        print(f"usage: {sys.argv[0]} BRIDGEPERF SOURCE_DIR", file=sys.stderr)
        sys.exit(2)
    try:
        run(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))
    except AssertionError:
        traceback.print_exc()
        sys.exit(1)
    print("passed")


class Prometheus:
    """Debian's prometheus on a loopback port, scraping one target every second; job holds
    more lines of the scrape job (its scheme, tls_config, basic_auth), indented as they are.
    With no target it scrapes nothing and serves what its storage holds (tsdb: the folder,
    args: more of its options, such as a retention)."""

    def __init__(self, binary, target, workdir, job="", tsdb=None, args=()):
        config = os.path.join(workdir, "prometheus.yml")
        with open(config, "w", encoding="utf-8") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n")
            if target:
                f.write("scrape_configs:\n  - job_name: bridgeperf\n" + job +
                        f"    static_configs:\n      - targets: ['{target}']\n")
        self.log_path = os.path.join(workdir, "prometheus.log")
        # Port 0: the port it was given is read from its log.
        with open(self.log_path, "w", encoding="utf-8") as log:
            self.proc = subprocess.Popen(
                [binary, f"--config.file={config}",
                 f"--storage.tsdb.path={tsdb or os.path.join(workdir, 'tsdb')}",
                 "--web.listen-address=127.0.0.1:0", *args],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, cwd=workdir)
        try:
            self.addr = wait_for("prometheus's listening address in its log", self._listening,
                                 timeout=30)
            wait_for("prometheus to be ready", self._ready, timeout=30)
        except BaseException:
            self.stop()
            raise

    def _listening(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"prometheus exited with {self.proc.returncode}:\n{self.log()}")
        m = re.search(r'msg="Listening on" address=(127\.0\.0\.1:[1-9][0-9]*)', self.log())
        return m.group(1) if m else None

    def _ready(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"prometheus exited with {self.proc.returncode}:\n{self.log()}")
        try:
            return http_get(self.addr, "/-/ready", timeout=2)[0] == 200
        except OSError:
            return False

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def query(self, expr, at=None):
        """The result of an instant query (at a time, seconds since 1970, when given):
        [(labels, value as float)]."""
        params = {"query": expr}
        if at is not None:
            params["time"] = str(at)
        status, body = http_get(self.addr, "/api/v1/query?" + urllib.parse.urlencode(params))
        assert status == 200, f"query {expr}: {status} {body}"
        data = json.loads(body)["data"]
        assert data["resultType"] == "vector", data
        return [(r["metric"], float(r["value"][1])) for r in data["result"]]

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
