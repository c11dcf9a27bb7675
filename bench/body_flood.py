#!/usr/bin/env python3
"""Sends request bodies far past any sane size to a running server, several clients at once,
and reports how soon each is refused, how much of the body went out first, whether the server
closed the connection, and the server's peak memory above what it held before."""
import argparse
import select
import socket
import sys
import threading
import time

from conn_probe import status_kib

PIECE = b"1234567," * 8192  # 64 KiB of a JSON array's numbers


def flood(port, method, path, framing, most, result):
    """One client: the head, then body pieces while nothing has come back, then the reply."""
    head = f"{method} {path} HTTP/1.1\r\nHost: flood\r\nContent-Type: application/json\r\n"
    if framing == "length":
        head += "Content-Length: 1073741824\r\n\r\n"
        piece = PIECE
    else:  # chunked, never ending
        head += "Transfer-Encoding: chunked\r\n\r\n"
        piece = b"%x\r\n" % len(PIECE) + PIECE + b"\r\n"
    start = time.monotonic()
    sent, reply, closed, answered, broken = 0, b"", False, None, False
    try:
        s = socket.create_connection(("127.0.0.1", port))
    except OSError:
        return  # main counts the clients that never connected
    with s:
        s.sendall(head.encode())
        s.setblocking(False)
        while time.monotonic() - start < 20:
            sending = not broken and not reply and sent < most
            r, w, _ = select.select([s], [s] if sending else [], [], 0.1)
            if r:
                try:
                    data = s.recv(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                except ConnectionResetError:
                    data = b""
                if not data:
                    closed = True
                    break
                if not reply:
                    answered = time.monotonic() - start
                reply += data
            elif w:
                try:
                    sent += s.send(piece)
                except (BlockingIOError, InterruptedError):
                    pass
                except (BrokenPipeError, ConnectionResetError):
                    broken = True  # the server takes no more; read until it closes
    line = reply.split(b"\r\n", 1)[0].decode(errors="replace")
    body = reply.split(b"\r\n\r\n", 1)[1].decode(errors="replace") if b"\r\n\r\n" in reply else ""
    result.append((line, body.strip(), answered, sent, closed))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--method", default="POST")
    ap.add_argument("--path", default="/minecraft-status")
    ap.add_argument("--framing", choices=["length", "chunked"], default="length")
    ap.add_argument("--clients", type=int, default=1)
    ap.add_argument("--most-mib", type=int, default=256, help="bytes a client sends at most")
    args = ap.parse_args()

    before = status_kib(args.pid, "VmRSS")
    try:
        with open(f"/proc/{args.pid}/clear_refs", "w") as f:
            f.write("5")  # the peak starts again from the current size
    except OSError:
        pass
    results = []
    clients = [threading.Thread(target=flood, args=(args.port, args.method, args.path, args.framing,
                                                    args.most_mib << 20, results))
               for _ in range(args.clients)]
    for c in clients:
        c.start()
    for c in clients:
        c.join()
    peak = status_kib(args.pid, "VmHWM")
    scenario = f"{args.method} {args.path}, {args.framing}, {args.clients} client(s)"
    if not results:
        print(f"{scenario}: no connection to port {args.port} was accepted")
        return 1

    answered = [r[2] for r in results if r[2] is not None]
    worst = max(answered) if answered else float("nan")
    sent = max(r[3] for r in results)
    closed = sum(1 for r in results if r[4])
    line, body = results[0][0], results[0][1][:80]
    unconnected = args.clients - len(results)
    note = f"; {unconnected} client(s) could not connect" if unconnected else ""
    print(f"{scenario}: {line!r} {body!r}; "
          f"refused within {worst * 1000:.0f} ms after at most {sent / 2**20:.1f} MiB sent, "
          f"{closed}/{len(results)} connections closed by the server; "
          f"peak RSS {peak / 1024:.1f} MiB, {max(0, peak - before) / 1024:.1f} above the {before / 1024:.1f} before{note}")


if __name__ == "__main__":
    sys.exit(main())
