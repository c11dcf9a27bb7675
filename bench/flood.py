#!/usr/bin/env python3
"""A flood of connections to one server: holds CONNS connections open for SECONDS, opening a new
one whenever the server closes one, so the count stays up while the server's time-outs run.
Each connection sends nothing (the default), a fixed prefix, or HEADER_BYTES of short header
lines without the final empty line. Prints what happened when it ends."""
import argparse
import errno
import resource
import selectors
import socket
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--conns", type=int, default=1000)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--send", default="", help="bytes every connection sends first")
    ap.add_argument("--header-bytes", type=int, default=0,
                    help="then this many bytes of short header lines, never ending the block")
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    conns = min(args.conns, hard - 64)

    prefix = args.send.encode()
    line = b"X-Flood: abcdefgh\r\n"
    sel = selectors.DefaultSelector()
    stats = {"opened": 0, "closed_by_server": 0, "connect_failed": 0, "bytes_sent": 0}
    live = {}  # socket -> bytes of header lines still to send

    def open_one():
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", args.port))
        except BlockingIOError:
            pass
        except OSError:
            stats["connect_failed"] += 1
            s.close()
            return
        live[s] = [prefix, args.header_bytes]
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
        stats["opened"] += 1

    def drop(s):
        sel.unregister(s)
        del live[s]
        s.close()

    end = time.monotonic() + args.seconds
    chunk = line * 3000
    while time.monotonic() < end:
        while len(live) < conns:
            before = stats["connect_failed"]
            open_one()
            if stats["connect_failed"] > before + 100:
                break
        for key, events in sel.select(timeout=0.05):
            s = key.fileobj
            if s not in live:
                continue
            if events & selectors.EVENT_READ:
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    stats["closed_by_server"] += 1
                    drop(s)
                    continue
            if events & selectors.EVENT_WRITE:
                pending, left = live[s]
                try:
                    if pending:
                        n = s.send(pending)
                        live[s][0] = pending[n:]
                        stats["bytes_sent"] += n
                    elif left > 0:
                        n = s.send(chunk[:left])
                        live[s][1] = left - n
                        stats["bytes_sent"] += n
                    else:
                        sel.modify(s, selectors.EVENT_READ)
                except BlockingIOError:
                    pass
                except OSError as e:
                    if e.errno in (errno.ECONNREFUSED, errno.ECONNRESET, errno.EPIPE):
                        stats["closed_by_server"] += 1
                    else:
                        stats["connect_failed"] += 1
                    drop(s)
    print(f"flood: held {len(live)} of {conns} at the end; opened {stats['opened']}, "
          f"closed by the server {stats['closed_by_server']}, failed {stats['connect_failed']}, "
          f"sent {stats['bytes_sent'] / 1048576:.1f} MiB")
    for s in list(live):
        s.close()


if __name__ == "__main__":
    main()
