#!/usr/bin/env python3
"""An ordinary client beside a load: sends RATE requests a second for SECONDS, each on a new
connection and with its own time-out, and prints how many were answered (200) and how long they
took, and what became of the others."""
import argparse
import base64
import collections
import concurrent.futures
import socket
import time


def one(port, path, timeout, auth):
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.settimeout(max(0.01, timeout - (time.monotonic() - start)))
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: bystander\r\n{auth}Connection: close\r\n\r\n".encode())
            reply = b""
            while True:
                data = s.recv(65536)
                if not data:
                    break
                reply += data
        what = reply[9:12].decode(errors="replace") if reply.startswith(b"HTTP/") else "no reply"
    except socket.timeout:
        what = "timed out"
    except ConnectionResetError:
        what = "reset"
    except OSError as e:
        what = e.strerror or "failed"
    return what, time.monotonic() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--path", default="/logger")
    ap.add_argument("--rate", type=float, default=20)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--timeout", type=float, default=5)
    ap.add_argument("--label", default="bystander")
    ap.add_argument("--auth", default="", help="user:pass to send, when the server asks for them")
    args = ap.parse_args()
    auth = ""
    if args.auth:
        auth = "Authorization: Basic " + base64.b64encode(args.auth.encode()).decode() + "\r\n"

    n = int(args.rate * args.seconds)
    start = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=64) as pool:
        futures = []
        for i in range(n):
            delay = start + i / args.rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            futures.append(pool.submit(one, args.port, args.path, args.timeout, auth))
        results = [f.result() for f in futures]
    answered = sorted(t for what, t in results if what == "200")
    others = collections.Counter(what for what, _ in results if what != "200")
    def pct(p):
        return answered[min(len(answered) - 1, int(p * len(answered)))] * 1000 if answered else float("nan")
    print(f"{args.label}: answered {len(answered)}/{n} ({100 * len(answered) / max(1, n):.1f} %); "
          f"latency p50 {pct(0.5):.1f} ms, p99 {pct(0.99):.1f} ms, max {pct(1.0):.1f} ms"
          + "".join(f"; {what} x{n}" for what, n in sorted(others.items())))


if __name__ == "__main__":
    main()
