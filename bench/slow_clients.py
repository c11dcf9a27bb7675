#!/usr/bin/env python3
"""Slow clients against one server, all driven from one loop for SECONDS:
  readers  GET a reply and take it at READ_RATE bytes a second through a small receive buffer
  bodies   POST a request whose body (Content-Length BODY_LENGTH) goes out one byte a second
  idle     connections that send nothing
  posts    whole POST /minecraft-status requests that wait as long as the server takes
Each kind opens a new connection whenever the server closes one, so that its count holds (with
--once, a closed one is not replaced). Prints, per kind, what the server did with them.

With --stall-after, a reader stops reading that many seconds after it connected, and the time
from then until the server let go of the connection is measured on the server's side of it
(its socket leaves ESTABLISHED in /proc/net/tcp), since a client that reads nothing would not
see the close."""
import argparse
import base64
import collections
import errno
import resource
import selectors
import socket
import statistics
import time

POST_BODY = b'{"status":true}'


def server_side_open(server_port, client_port):
    """Whether the server still holds its end of the connection from CLIENT_PORT established."""
    want_local, want_remote = f"{server_port:04X}", f"{client_port:04X}"
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if (fields[1].rsplit(":", 1)[1] == want_local and fields[2].rsplit(":", 1)[1] == want_remote):
                        return fields[3] == "01"
        except OSError:
            continue
    return False


class Client:
    def __init__(self, kind, sock):
        self.kind, self.sock = kind, sock
        self.opened = time.monotonic()
        self.connected = False
        self.reply = b""          # the first bytes of the reply, for its status line
        self.received = 0
        self.next_at = 0.0        # when a reader reads or a sender sends next
        self.body_left = 0
        self.sent_at = 0.0
        self.stalled_at = None


class Kind:
    """What happened to the clients of one kind."""

    def __init__(self, name, count):
        self.name, self.count = name, count
        self.opened = self.connect_failed = self.eof = self.reset = 0
        self.statuses = collections.Counter()
        self.lifetimes = []       # seconds from connect to the server's close
        self.waits = []           # posts: seconds from the request to the reply's first byte
        self.stall_cuts = []      # stalled readers: seconds from the stall to the server's close
        self.still_held = 0
        self.received = 0

    def line(self):
        parts = [f"{self.name}: {self.count} wanted, {self.opened} opened"]
        if self.connect_failed:
            parts.append(f"{self.connect_failed} connects failed")
        parts.append(f"closed by the server {self.eof} (reset {self.reset})")
        if self.lifetimes:
            parts.append(f"lived median {statistics.median(self.lifetimes):.1f} s, max {max(self.lifetimes):.1f} s")
        if self.statuses:
            parts.append("replies " + ", ".join(f"{k} x{v}" for k, v in sorted(self.statuses.items())))
        if self.waits:
            parts.append(f"answered after {min(self.waits):.1f}-{max(self.waits):.1f} s")
        if self.received:
            parts.append(f"{self.received / 1e6:.1f} MB received")
        if self.stall_cuts:
            parts.append(f"cut {statistics.median(self.stall_cuts):.1f} s after the stall (max {max(self.stall_cuts):.1f})")
        parts.append(f"{self.still_held} held at the end")
        return "; ".join(parts)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--readers", type=int, default=0)
    ap.add_argument("--read-path", default="/minecraft-log")
    ap.add_argument("--read-rate", type=int, default=1024, help="bytes a second each reader takes")
    ap.add_argument("--raw", action="store_true", help="readers ask for text/plain")
    ap.add_argument("--stall-after", type=float, default=0)
    ap.add_argument("--bodies", type=int, default=0)
    ap.add_argument("--body-path", default="/minecraft-status")
    ap.add_argument("--body-length", type=int, default=1000)
    ap.add_argument("--idle", type=int, default=0)
    ap.add_argument("--posts", type=int, default=0)
    ap.add_argument("--auth", default="", help="user:pass that readers and posts send")
    ap.add_argument("--once", action="store_true", help="do not replace a closed connection")
    ap.add_argument("--open-rate", type=float, default=1000, help="new connections a second at most")
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    auth = ""
    if args.auth:
        auth = "Authorization: Basic " + base64.b64encode(args.auth.encode()).decode() + "\r\n"
    accept = "Accept: text/plain\r\n" if args.raw else ""
    heads = {
        "readers": f"GET {args.read_path} HTTP/1.1\r\nHost: slow\r\n{accept}{auth}\r\n".encode(),
        "bodies": (f"POST {args.body_path} HTTP/1.1\r\nHost: slow\r\nContent-Type: application/json\r\n"
                   f"Content-Length: {args.body_length}\r\n\r\n").encode(),
        "idle": b"",
        "posts": (f"POST /minecraft-status HTTP/1.1\r\nHost: slow\r\nContent-Type: application/json\r\n"
                  f"Content-Length: {len(POST_BODY)}\r\nConnection: close\r\n{auth}\r\n").encode() + POST_BODY,
    }
    # The readers' interval: a kilobyte a second is read once a second, faster rates in tenths.
    read_every = 1.0 if args.read_rate <= 16384 else 0.1
    kinds = {name: Kind(name, n) for name, n in
             (("readers", args.readers), ("bodies", args.bodies), ("idle", args.idle), ("posts", args.posts)) if n}
    sel = selectors.DefaultSelector()
    live = {}  # socket -> Client
    wanted = {name: k.count for name, k in kinds.items()}

    def open_one(name):
        s = socket.socket()
        if name == "readers":
            # Before connect, so that the window stays small and fixed: the server's writes wait
            # on this reader at once, rather than after the kernel has taken megabytes for it,
            # and a stalled reader's kernel does not take more later as it tunes its buffer.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096 if read_every == 1.0 else 262144)
        s.setblocking(False)
        err = s.connect_ex(("127.0.0.1", args.port))
        if err not in (0, errno.EINPROGRESS):
            kinds[name].connect_failed += 1
            s.close()
            return False
        c = Client(name, s)
        live[s] = c
        sel.register(s, selectors.EVENT_WRITE, c)
        kinds[name].opened += 1
        wanted[name] -= 1
        return True

    def finish(c, reset=False):
        k = kinds[c.kind]
        k.eof += 1
        k.reset += reset
        k.lifetimes.append(time.monotonic() - c.opened)
        if c.reply:
            k.statuses[c.reply.split(b"\r\n", 1)[0].decode(errors="replace")[9:12] or "?"] += 1
        elif c.connected:
            k.statuses["none"] += 1
        if c.stalled_at is not None:
            k.stall_cuts.append(time.monotonic() - c.stalled_at)
        drop(c)
        if not args.once:
            wanted[c.kind] += 1

    def drop(c):
        try:
            sel.unregister(c.sock)
        except (KeyError, ValueError):
            pass
        live.pop(c.sock, None)
        c.sock.close()

    def take(c, data):
        if c.kind == "posts" and not c.received:
            kinds["posts"].waits.append(time.monotonic() - c.sent_at)
        if len(c.reply) < 64:
            c.reply += data[:64 - len(c.reply)]
        c.received += len(data)
        if c.kind == "readers":
            kinds["readers"].received += len(data)

    def on_connected(c):
        err = c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        if err:
            kinds[c.kind].connect_failed += 1
            kinds[c.kind].opened -= 1
            drop(c)
            wanted[c.kind] += 1
            return
        c.connected = True
        now = time.monotonic()
        try:
            c.sock.send(heads[c.kind])
        except OSError:
            return finish(c, reset=True)
        c.sent_at = now
        c.next_at = now + (read_every if c.kind == "readers" else 1.0)
        c.body_left = args.body_length
        if c.kind == "readers":
            sel.unregister(c.sock)  # read on its schedule, not when bytes arrive
        else:
            sel.modify(c.sock, selectors.EVENT_READ, c)

    def on_readable(c):
        try:
            data = c.sock.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            return finish(c, reset=True)
        if not data:
            return finish(c)
        take(c, data)

    def tick(now):
        for c in list(live.values()):
            if not c.connected or now < c.next_at:
                continue
            if c.kind == "readers":
                if args.stall_after and now - c.opened >= args.stall_after:
                    if c.stalled_at is None:
                        c.stalled_at = now
                    c.next_at = now + 0.5
                    if not server_side_open(args.port, c.sock.getsockname()[1]):
                        finish(c)
                    continue
                c.next_at += read_every
                want = max(1, int(args.read_rate * read_every))
                while want > 0:
                    try:
                        data = c.sock.recv(want)
                    except (BlockingIOError, InterruptedError):
                        break
                    except OSError:
                        finish(c, reset=True)
                        break
                    if not data:
                        finish(c)
                        break
                    take(c, data)
                    want -= len(data)
            elif c.kind == "bodies" and c.body_left > 0:
                c.next_at += 1.0
                try:
                    c.sock.send(b"{" if c.body_left == args.body_length else b" ")
                    c.body_left -= 1
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    finish(c, reset=True)

    start = time.monotonic()
    end = start + args.seconds
    last_open, budget = start, 0.0
    while time.monotonic() < end:
        if args.once and not live and not any(wanted.values()):
            break  # every client had its answer or its cut
        now = time.monotonic()
        # Open what is missing, at most --open-rate a second, so that a listen backlog is not
        # swamped and clients the server turns away at once do not become a flood of connections.
        budget = min(args.open_rate / 10, budget + (now - last_open) * args.open_rate)
        last_open = now
        for name in kinds:
            while wanted[name] > 0 and budget >= 1:
                if not open_one(name):
                    break
                budget -= 1
        for key, events in sel.select(timeout=0.05):
            c = key.data
            if c.sock not in live:
                continue
            if not c.connected:
                on_connected(c)
            else:
                on_readable(c)
        tick(time.monotonic())
    for c in list(live.values()):
        kinds[c.kind].still_held += 1
        drop(c)
    for k in kinds.values():
        print(k.line())


if __name__ == "__main__":
    main()
