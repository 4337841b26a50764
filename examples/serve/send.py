#!/usr/bin/env python3
# An example sender for `bridgeperf serve`: sends a capture file's lines to
# the ingest socket and prints each line's answer (its "line" set to the
# capture's line number).  When the connection is lost it reconnects and
# resends only the lines that had no answer: an answer is final, whatever
# its code.  Usage: send.py CAPTURE [HOST:PORT] [--rate LINES_PER_SECOND]
# [--tls-ca CA.crt [--tls-cert SENDER.crt --tls-key SENDER.key]]
import argparse, collections, json, socket, ssl, sys, time

ap = argparse.ArgumentParser(description="send a capture file to bridgeperf serve")
ap.add_argument("capture")
ap.add_argument("address", nargs="?", default="127.0.0.1:8510")
ap.add_argument("--rate", type=float, default=0, help="lines per second (default: no pause)")
ap.add_argument("--give-up", type=float, default=60, help="seconds without an answer before giving up")
ap.add_argument("--tls-ca", help="speak TLS, checking the server's certificate against this CA file")
ap.add_argument("--tls-cert", help="with --tls-ca: this sender's certificate (PEM), for a server that asks for one")
ap.add_argument("--tls-key", help="with --tls-cert: its private key (PEM)")
args = ap.parse_args()
tls = None
if args.tls_ca:
    tls = ssl.create_default_context(cafile=args.tls_ca)
    if args.tls_cert:
        tls.load_cert_chain(args.tls_cert, args.tls_key)
elif args.tls_cert or args.tls_key:
    ap.error("--tls-cert and --tls-key need --tls-ca")
host, _, port = args.address.rpartition(":")
if not host or not port.isdigit():
    ap.error(f"address {args.address!r}: HOST:PORT wanted")
with open(args.capture, "rb") as f:  # bytes as they are; blank and # lines get no answer: not sent
    todo = collections.deque((n, l.rstrip(b"\n")) for n, l in enumerate(f, 1)
                             if l.strip() and not l.startswith(b"#"))
last_answer = time.monotonic()
while todo:
    try:
        with socket.create_connection((host.strip("[]"), int(port)), timeout=30) as raw, \
                (tls.wrap_socket(raw, server_hostname=host.strip("[]")) if tls else raw) as s:
            answers, sent = s.makefile("rb"), 0  # sent: lines of this connection not yet answered
            for got in range(1, len(todo) + 1):
                while sent < min(len(todo), 256 if not args.rate else 1):  # a bounded window
                    s.sendall(todo[sent][1] + b"\n")
                    sent += 1
                line = answers.readline(1 << 22)  # the server's answers are far shorter
                answer = json.loads(line) if line.endswith(b"\n") else {}
                if not isinstance(answer, dict) or answer.get("line") != got:
                    # closed, refused ("line": 0), or not an answer: try again
                    raise ConnectionError(str(answer.get("error", "connection closed")
                                              if isinstance(answer, dict) else "not an answer"))
                n, _ = todo.popleft()
                sent -= 1
                last_answer = time.monotonic()
                print(json.dumps({**answer, "line": n}), flush=True)
                if args.rate:
                    time.sleep(1 / args.rate)
    except (OSError, ValueError, RecursionError) as e:  # the others: an answer that is not JSON
        if time.monotonic() - last_answer > args.give_up:
            sys.exit(f"send.py: giving up, {len(todo)} lines unanswered: {e}")
        print(f"send.py: {e}; reconnecting", file=sys.stderr)
        time.sleep(1)
