#!/usr/bin/env python3
"""Sends COUNT requests for PATH over CONNS keep-alive connections, one at a time on each, and
reads every reply to its end by its Content-Length; fails unless each is a 200. For counting what
a server spends on a request, where the client's own speed does not matter."""
import argparse
import socket
import sys


def read_reply(s, buf):
    while b"\r\n\r\n" not in buf:
        data = s.recv(65536)
        if not data:
            sys.exit("the server closed a keep-alive connection")
        buf += data
    head, _, rest = buf.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        sys.exit("not a 200: " + head.split(b"\r\n")[0].decode(errors="replace"))
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        rest += s.recv(65536)
    return rest[length:]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--path", default="/")
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--conns", type=int, default=4)
    args = ap.parse_args()
    request = f"GET {args.path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    socks = [socket.create_connection(("127.0.0.1", args.port), timeout=60) for _ in range(args.conns)]
    bufs = [b""] * args.conns
    for i in range(args.count):
        k = i % args.conns
        socks[k].sendall(request)
        bufs[k] = read_reply(socks[k], bufs[k])
    for s in socks:
        s.close()


if __name__ == "__main__":
    main()
