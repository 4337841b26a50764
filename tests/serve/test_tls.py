#!/usr/bin/env python3
# `bridgeperf serve --web-config` with certificates that openssl makes here:
# Debian's Prometheus scraping over TLS with a client certificate and a user,
# the example sender with and without a certificate, users and passwords on
# the HTTP side, plain TCP to the TLS ports, handshakes never finished, a
# flood of wrong passwords beside the health check, SIGHUP reading the file
# again, and the starts that are refused (exit 2, nothing created).
#
# Usage (CTest): test_tls.py BRIDGEPERF SOURCE_DIR
import base64
import concurrent.futures
import ctypes
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import threading
import time

import serve_support as ss


def bcrypt_hash(password, cost=5):
    """A bcrypt hash by libxcrypt, as htpasswd -B makes them."""
    lib = ctypes.CDLL("libcrypt.so.1")
    lib.crypt_gensalt.restype = ctypes.c_char_p
    lib.crypt_gensalt.argtypes = [ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p, ctypes.c_int]
    lib.crypt.restype = ctypes.c_char_p
    lib.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    setting = lib.crypt_gensalt(b"$2b$", cost, None, 0)
    return lib.crypt(password.encode(), setting).decode()


def make_certs(openssl, d):
    """A CA, a server certificate for 127.0.0.1 and localhost, a sender's certificate from
    that CA, and another CA's sender certificate."""
    def run(*args):
        subprocess.run([openssl, *args], cwd=d, check=True, capture_output=True)

    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for ca in ("ca", "other-ca"):
        run("req", "-x509", *key, "-keyout", f"{ca}.key", "-out", f"{ca}.crt", "-days", "2",
            "-subj", f"/CN={ca}")
    with open(os.path.join(d, "server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    for name, ca, ext in (("server", "ca", ["-extfile", "server.ext"]), ("sender", "ca", []),
                          ("stranger", "other-ca", [])):
        run("req", *key, "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}")
        run("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.crt", "-CAkey", f"{ca}.key",
            "-CAcreateserial", "-out", f"{name}.crt", "-days", "2", *ext)
    return {n: os.path.join(d, n) for n in os.listdir(d)}


def write_config(path, password_hash, client_auth="RequireAndVerifyClientCert", extra=""):
    with open(path, "w", encoding="utf-8") as f:
        f.write("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                f"  client_ca_file: ca.crt\n  client_auth_type: {client_auth}\n"
                f"  min_version: TLS12\nbasic_auth_users:\n  prom: '{password_hash}'\n{extra}")


def client_context(certs, with_cert=True, cert="sender"):
    ctx = ssl.create_default_context(cafile=certs["ca.crt"])
    if with_cert:
        ctx.load_cert_chain(certs[cert + ".crt"], certs[cert + ".key"])
    return ctx


def https(addr, path, ctx, user=None, timeout=10):
    """(status, headers, body) of a GET over TLS."""
    host, port = ss.split_addr(addr)
    with socket.create_connection((host, port), timeout=timeout) as raw, \
            ctx.wrap_socket(raw, server_hostname=host) as s:
        auth = ""
        if user:
            auth = "Authorization: Basic " + base64.b64encode(user.encode()).decode() + "\r\n"
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: {addr}\r\n{auth}Connection: close\r\n\r\n"
                  .encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {k.lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
    return int(lines[0].split()[1]), headers, body.decode("utf-8", "replace")


def refused_start(bridgeperf, tmp, name, *args):
    """A start that must be refused: its exit status and standard error; nothing created."""
    d = os.path.join(tmp, name)
    os.mkdir(d)
    db, ready = os.path.join(d, "perf.db"), os.path.join(d, "ready.json")
    defaults = [x for opt in ("--http", "--ingest") if opt not in args
                for x in (opt, "127.0.0.1:0")]
    p = subprocess.run([bridgeperf, "serve", "--directory", os.path.join(tmp, "lan",
                                                                         "directory.json"),
                        "--db", db, "--ready-file", ready, *defaults, *args],
                       capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
    assert p.returncode == 2, (args, p.returncode, p.stderr)
    assert os.listdir(d) == [], (args, os.listdir(d))
    return p.stderr


def check_prometheus(prom_bin, server, certs, tmp):
    prom = ss.Prometheus(prom_bin, server.http, tmp,
                         job="    scheme: https\n"
                         f"    tls_config:\n      ca_file: {certs['ca.crt']}\n"
                         f"      cert_file: {certs['sender.crt']}\n"
                         f"      key_file: {certs['sender.key']}\n"
                         "    basic_auth:\n      username: prom\n      password: secret\n")
    try:
        ss.wait_for("a scrape over TLS with a user",
                    lambda: prom.query('bridgeperf_healthy{job="bridgeperf"}') and
                    prom.query('up{job="bridgeperf"}')[0][1] == 1.0, timeout=30, step=0.5)
    except AssertionError:
        print("prometheus log:\n" + prom.log()[-3000:])
        raise
    finally:
        prom.stop()


def check_senders(source_dir, server, certs, capture, tmp):
    send = os.path.join(source_dir, "examples", "serve", "send.py")
    lines = ss.capture_lines(capture)[:40]
    part = os.path.join(tmp, "part.jsonl")
    with open(part, "w", encoding="utf-8") as f:
        f.write("".join(t + "\n" for _, t in lines))
    p = subprocess.run(["python3", send, part, server.ingest, "--tls-ca", certs["ca.crt"],
                        "--tls-cert", certs["sender.crt"], "--tls-key", certs["sender.key"]],
                       capture_output=True, text=True, timeout=60)
    answers = [json.loads(l) for l in p.stdout.splitlines()]
    assert p.returncode == 0 and [a["line"] for a in answers] == list(range(1, 41)), \
        (p.returncode, p.stderr, answers[:3])
    assert all("rc" in a for a in answers), answers

    # No certificate, or one of another CA: refused at the handshake, no answer.
    for name, ctx in (("no certificate", client_context(certs, with_cert=False)),
                      ("another CA's", client_context(certs, cert="stranger"))):
        host, port = ss.split_addr(server.ingest)
        try:
            with socket.create_connection((host, port), timeout=10) as raw, \
                    ctx.wrap_socket(raw, server_hostname=host) as s:
                s.sendall((lines[0][1] + "\n").encode())
                got = s.recv(4096)  # TLS 1.3: the refusal comes after the client's end
            assert got == b"", f"{name}: answered {got!r}"
        except (ssl.SSLError, ConnectionResetError, BrokenPipeError):
            pass
    ss.wait_for("the refused handshakes named on standard error",
                lambda: server.stderr().count("TLS handshake refused") >= 2)

    # Plain TCP to both TLS ports: nothing that reads as an answer.
    for addr, text in ((server.http, b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
                       (server.ingest, (lines[0][1] + "\n").encode())):
        with socket.create_connection(ss.split_addr(addr), timeout=10) as s:
            s.sendall(text)
            data = b""
            try:
                while chunk := s.recv(4096):
                    data += chunk
            except ConnectionResetError:
                pass
        assert not data.startswith(b"HTTP/") and b"rc" not in data and b"line" not in data, \
            (addr, data)


def check_users(server, certs):
    ctx = client_context(certs)
    status, _, body = https(server.http, "/healthz", ctx)
    assert (status, body) == (200, "ok\n"), (status, body)
    for user, path, want in ((None, "/metrics", "asks for a user"),
                             ("prom:wrong", "/metrics", "wrong user or password"),
                             ("nobody:secret", "/", "wrong user or password"),
                             (None, "/api/v1/logs", "asks for a user"),
                             ("prom:wrong", "/api/v1/logs", "wrong user or password")):
        status, headers, body = https(server.http, path, ctx, user)
        assert status == 401 and headers.get("www-authenticate") == 'Basic realm="bridgeperf"', \
            (user, path, status, headers)
        if path.startswith("/api/"):
            assert headers["content-type"] == "application/json" and \
                want in json.loads(body)["error"], (path, body)
        else:
            assert want in body, body
    status, _, body = https(server.http, "/metrics", ctx, "prom:secret")
    assert status == 200 and "bridgeperf_healthy 1" in body, (status, body[:200])
    status, _, body = https(server.http, "/api/v1/logs", ctx, "prom:secret")
    assert status == 200 and isinstance(json.loads(body), list), (status, body[:200])


def check_flood(server, certs):
    """Wrong passwords from 8 threads for 4 s: /healthz keeps answering at once, and each
    wrong password gets 401 or 503 within bounded time."""
    ctx = client_context(certs)
    stop = time.monotonic() + 4
    outcomes, worst = [], [0.0]

    def flood():
        n = 0
        while time.monotonic() < stop and n < 200:
            n += 1
            begun = time.monotonic()
            status = https(server.http, "/metrics", ctx, f"prom:wrong{n}", timeout=15)[0]
            worst[0] = max(worst[0], time.monotonic() - begun)
            outcomes.append(status)

    health = []
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        floods = [pool.submit(flood) for _ in range(8)]
        time.sleep(0.5)
        while time.monotonic() < stop:
            begun = time.monotonic()
            status = https(server.http, "/healthz", ctx, timeout=10)[0]
            health.append((status, time.monotonic() - begun))
            time.sleep(0.2)
        for f in floods:
            f.result()
    assert set(outcomes) <= {401, 503} and 401 in outcomes, outcomes
    assert health and all(s == 200 for s, _ in health), health
    slowest = max(t for _, t in health)
    print(f"flood: {len(outcomes)} wrong passwords ({outcomes.count(503)} told 503), "
          f"slowest of {len(health)} health checks {slowest * 1000:.0f} ms, "
          f"slowest wrong password {worst[0] * 1000:.0f} ms")
    assert slowest < 2.0, health
    assert worst[0] < 10.0, worst


def check_unfinished_handshakes(server):
    """TCP opened and nothing sent: both sockets close it at their deadline (10 s)."""
    socks = [socket.create_connection(ss.split_addr(a), timeout=30)
             for a in (server.http, server.ingest)]
    begun = time.monotonic()
    for s in socks:
        try:
            assert s.recv(1) == b""
        except ConnectionResetError:
            pass
        waited = time.monotonic() - begun
        assert waited < 20, waited
        s.close()
    assert time.monotonic() - begun > 5, "closed before any deadline"


def check_reload(server, certs, config):
    ctx = client_context(certs)
    write_config(config, bcrypt_hash("changed"))
    server.proc.send_signal(signal.SIGHUP)
    ss.wait_for("the web config read again", lambda: "read again" in server.stderr() and
                "web config" in server.stderr())
    assert https(server.http, "/metrics", ctx, "prom:secret")[0] == 401
    assert https(server.http, "/metrics", ctx, "prom:changed")[0] == 200
    # A file that is refused leaves the one in force.
    with open(config, "a", encoding="utf-8") as f:
        f.write("http_server_config: {}\n")
    server.proc.send_signal(signal.SIGHUP)
    ss.wait_for("the refusal named", lambda: "the web config in force stays" in server.stderr())
    assert 'unknown key "http_server_config"' in server.stderr(), server.stderr()
    assert https(server.http, "/metrics", ctx, "prom:changed")[0] == 200


def check_refused_starts(bridgeperf, tmp, certs, config):
    # Beyond loopback: refused without a web config, or with one that falls short.
    err = refused_start(bridgeperf, tmp, "open-http", "--http", "0.0.0.0:0")
    assert "--http 0.0.0.0:0 is not a loopback address" in err and "--insecure-listen" in err, err
    err = refused_start(bridgeperf, tmp, "open-ingest", "--ingest", "0.0.0.0:0")
    assert "--ingest 0.0.0.0:0 is not a loopback address" in err, err
    weak = os.path.join(os.path.dirname(config), "weak.yml")
    write_config(weak, bcrypt_hash("x"), client_auth="VerifyClientCertIfGiven")
    err = refused_start(bridgeperf, tmp, "weak-ingest", "--ingest", "0.0.0.0:0",
                        "--web-config", weak)
    assert "RequireAndVerifyClientCert" in err, err

    # Files refused, each naming the file and what is wrong.
    folder = os.path.dirname(config)
    good = bcrypt_hash("x")
    cases = [
        ("unknown top key", f"basic_auth_users:\n  a: '{good}'\nhttp_server_config: {{}}\n",
         'unknown key "http_server_config"'),
        ("unknown TLS key", "tls_server_config:\n  cert_file: server.crt\n  key_file: "
         "server.key\n  cipher_suite: x\n", 'tls_server_config: unknown key "cipher_suite"'),
        ("client auth", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
         "  client_auth_type: Always\n", '"Always" is not one of NoClientCert'),
        ("version", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
         "  min_version: TLS14\n", '"TLS14" is not a TLS version'),
        ("no CA", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
         "  client_auth_type: RequireAndVerifyClientCert\n", "needs client_ca_file"),
        ("missing key", "tls_server_config:\n  cert_file: server.crt\n  key_file: gone.key\n",
         'key_file "' + os.path.join(folder, "gone.key") + '": No such file'),
        ("wrong key", "tls_server_config:\n  cert_file: server.crt\n  key_file: sender.key\n",
         "is not the key of cert_file's certificate"),
        ("not bcrypt", "basic_auth_users:\n  a: 'plain'\n", 'user "a": not a bcrypt hash'),
        ("not YAML", "tls_server_config: [\n", "not YAML"),
    ]
    for name, text, want in cases:
        path = os.path.join(folder, "bad.yml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        err = refused_start(bridgeperf, tmp, "bad-" + name.replace(" ", "-"), "--web-config",
                            path)
        assert f'web config "{path}"' in err and want in err, (name, err)

    # --insecure-listen takes it, with the warning that names the risk.
    server = ss.Server(bridgeperf, os.path.join(tmp, "lan", "directory.json"),
                       os.path.join(tmp, "insecure.db"), tmp, http="0.0.0.0:0",
                       extra=["--insecure-listen"])
    try:
        assert ss.http_get("127.0.0.1:" + server.http.rsplit(":", 1)[1], "/healthz")[0] == 200
    finally:
        assert server.stop() == 0
    assert re.search(r"warning: --http 0\.0\.0\.0:\d+ is not a loopback address: anyone who can "
                     r"reach it can send reports and read the pages", server.stderr()), \
        server.stderr()


def run(bridgeperf, source_dir):
    openssl = ss.tool("openssl", "OPENSSL")
    prom_bin = ss.tool("prometheus", "PROMETHEUS")
    with ss.workdir("bp-tls-") as tmp:
        certs_dir = os.path.join(tmp, "certs")
        os.mkdir(certs_dir)
        certs = make_certs(openssl, certs_dir)
        directory, capture = ss.simulate(bridgeperf, os.path.join(tmp, "lan"), "--hours", "2")
        config = os.path.join(certs_dir, "web.yml")  # its paths are from its own folder
        write_config(config, bcrypt_hash("secret", cost=10))  # a check takes tens of ms
        check_refused_starts(bridgeperf, tmp, certs, config)

        server = ss.Server(bridgeperf, directory, os.path.join(tmp, "perf.db"), tmp,
                           extra=["--web-config", config])
        failed = True
        try:
            handshakes = threading.Thread(target=check_unfinished_handshakes, args=(server,))
            errors = []
            handshakes.run = (lambda f=handshakes.run: _catch(f, errors))
            handshakes.start()
            check_users(server, certs)
            check_senders(source_dir, server, certs, capture, tmp)
            check_prometheus(prom_bin, server, certs, tmp)
            check_flood(server, certs)
            handshakes.join(60)
            assert not handshakes.is_alive() and not errors, errors
            check_reload(server, certs, config)
            failed = False
        finally:
            rc = server.stop()
            if failed:
                print("serve stderr:\n" + server.stderr()[-5000:])
            elif rc != 0:
                raise AssertionError(f"serve exited {rc}:\n{server.stderr()}")


def _catch(f, errors):
    try:
        f()
    except BaseException as e:  # reported by the main thread
        errors.append(repr(e))


if __name__ == "__main__":
    ss.main(run)
