#!/usr/bin/env python3
"""Opens many connections at once to a running server, each holding a partial request, and
reports the server's memory while they are open and whether a new request is still answered."""
import argparse
import resource
import socket
import time


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def threads(pid):
    return status_kib(pid, "Threads")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--count", type=int, default=10000)
    ap.add_argument("--path", default="/")
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, args.count + 256)
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    count = min(args.count, want - 256)

    rss_before = status_kib(args.pid, "VmRSS")
    socks, failed = [], 0
    start = time.monotonic()
    for _ in range(count):
        if time.monotonic() - start > 2.0:  # the partial requests must still be inside their deadline
            break
        s = socket.socket()
        s.settimeout(2)
        try:
            s.connect(("127.0.0.1", args.port))
            s.send(b"GET " + args.path.encode() + b" HTTP/1.1\r\nHost: probe\r\n")
            socks.append(s)
        except OSError:
            failed += 1
            s.close()
    opened = time.monotonic() - start
    time.sleep(0.3)  # let the server take up the last ones
    rss = status_kib(args.pid, "VmRSS")
    hwm = status_kib(args.pid, "VmHWM")
    nthreads = threads(args.pid)

    t0 = time.monotonic()
    answered = False
    try:
        with socket.create_connection(("127.0.0.1", args.port), timeout=2) as c:
            c.sendall(b"GET " + args.path.encode() + b" HTTP/1.1\r\nHost: probe\r\nConnection: close\r\n\r\n")
            answered = c.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        pass
    latency = (time.monotonic() - t0) * 1000
    for s in socks:
        s.close()

    print(f"connections open:      {len(socks)} (failed {failed}) in {opened:.2f} s")
    print(f"server threads:        {nthreads}")
    print(f"server RSS before:     {rss_before / 1024:.1f} MiB")
    print(f"server RSS while open: {rss / 1024:.1f} MiB (peak {hwm / 1024:.1f} MiB)")
    print(f"new request answered:  {'yes' if answered else 'NO'} in {latency:.1f} ms")


if __name__ == "__main__":
    main()
