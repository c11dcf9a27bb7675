#!/usr/bin/env python3
"""Password guessers for bench/guess_load.sh, each printing one line of figures.

  guess_clients.py collide PORT SECONDS [ADDRESSES]
      ADDRESSES (68) loopback addresses that the throttle's former table, FNV-1a of the address
      unkeyed into 256 sets, put in one set, guessing in turn as fast as they can, one
      keep-alive connection each: how many guesses were checked (401) and turned away (429).
  guess_clients.py spread PORT SECONDS [ADDRESSES]
      the same from ADDRESSES (1000) loopback addresses of no chosen kind.
  guess_clients.py front PORT SECONDS
      through a front at PORT that names no clients, so that everyone shares its address: a
      guesser at about 40 wrong passwords a second, and meanwhile a browser that logged in
      before the guessing began (and keeps its cookies) and a browser new to the panel, each
      trying the right password 60 times: how many of those tries got in (200).

The password is "a long passphrase" for admin, as the script sets it.
"""

import asyncio
import base64
import socket
import sys
import time

RIGHT = "Basic " + base64.b64encode(b"admin:a long passphrase").decode()


def wrong(n):
    return "Basic " + base64.b64encode(b"admin:guess-%d" % n).decode()


def fnv_set(ip):
    """The set of 256 the former table gave an IPv4 address (in its IPv4-mapped form)."""
    h = 2166136261
    for b in bytes(10) + b"\xff\xff" + socket.inet_aton(ip):
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h % 256


def colliding(n):
    want = fnv_set("127.0.0.1")
    out = []
    for i in range(1, 1 << 16):
        ip = "127.0.%d.%d" % (i >> 8, i & 255)
        if fnv_set(ip) == want:
            out.append(ip)
            if len(out) == n:
                break
    return out


class Conn:
    """One keep-alive connection from a chosen source address."""

    def __init__(self, port, source=None):
        self.port, self.source = port, source
        self.reader = self.writer = None

    async def open(self):
        kw = {"local_addr": (self.source, 0)} if self.source else {}
        self.reader, self.writer = await asyncio.open_connection("127.0.0.1", self.port, **kw)

    async def get(self, path, auth, cookie=""):
        """Sends one GET; gives the status and the Set-Cookie pair, if any."""
        if self.writer is None:
            await self.open()
        head = "GET %s HTTP/1.1\r\nHost: panel.example\r\nAuthorization: %s\r\n" % (path, auth)
        if cookie:
            head += "Cookie: %s\r\n" % cookie
        self.writer.write((head + "\r\n").encode())
        status_line = await self.reader.readline()
        if not status_line:
            raise ConnectionError("closed")
        status = int(status_line.split()[1])
        length, close, set_cookie = 0, False, ""
        while True:
            line = (await self.reader.readline()).decode("latin-1").strip()
            if not line:
                break
            name, _, value = line.partition(":")
            name, value = name.lower(), value.strip()
            if name == "content-length":
                length = int(value)
            elif name == "connection" and value.lower() == "close":
                close = True
            elif name == "set-cookie":
                set_cookie = value.split(";", 1)[0]
        if length:
            await self.reader.readexactly(length)
        if close:
            self.writer.close()
            self.writer = None
        return status, set_cookie


async def guess_in_turn(port, seconds, addresses):
    conns = [Conn(port, a) for a in addresses]
    counts = {}
    n = 0
    deadline = time.monotonic() + seconds

    async def one(c):
        nonlocal n
        while time.monotonic() < deadline:
            n += 1
            try:
                status, _ = await c.get("/minecraft-status", wrong(n))
            except (ConnectionError, OSError):
                c.writer = None
                status = "reset"
            counts[status] = counts.get(status, 0) + 1

    start = time.monotonic()
    await asyncio.gather(*(one(c) for c in conns))
    took = time.monotonic() - start
    checked, held = counts.get(401, 0), counts.get(429, 0)
    other = sum(v for k, v in counts.items() if k not in (401, 429))
    print("%d addresses, %.1f s: checked (401) %d, %.0f/s; turned away (429) %d, %.0f/s; other %d"
          % (len(addresses), took, checked, checked / took, held, held / took, other))


async def front(port, seconds):
    # The operator's browser logs in before the guessing starts, and keeps the cookie it got.
    status, device = await Conn(port).get("/logger", RIGHT)
    guessing = {"n": 0, 401: 0, 429: 0}
    stop = time.monotonic() + seconds

    async def guesser():
        c = Conn(port)
        while time.monotonic() < stop:
            guessing["n"] += 1
            s, _ = await c.get("/minecraft-status", wrong(guessing["n"]))
            guessing[s] = guessing.get(s, 0) + 1
            await asyncio.sleep(1 / 40)

    async def browser(cookie):
        await asyncio.sleep(2)  # the guesser has had its burst
        got = 0
        c = Conn(port)
        for _ in range(60):
            s, _ = await c.get("/logger", RIGHT, cookie)
            got += s == 200
            await asyncio.sleep((seconds - 3) / 60)
        return got

    _, known, new = await asyncio.gather(guesser(), browser(device), browser(""))
    print("guesser: %d wrong passwords, %d checked (401); right password, 60 tries each: the browser that "
          "logged in before got in %d times%s, a new browser %d times"
          % (guessing["n"], guessing[401], known, "" if device else " (it was given no cookie)", new))


def main():
    mode, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    if mode == "collide":
        asyncio.run(guess_in_turn(port, seconds, colliding(int(sys.argv[4]) if len(sys.argv) > 4 else 68)))
    elif mode == "spread":
        n = int(sys.argv[4]) if len(sys.argv) > 4 else 1000
        asyncio.run(guess_in_turn(port, seconds, ["127.1.%d.%d" % (i >> 8, i & 255) for i in range(1, n + 1)]))
    elif mode == "front":
        asyncio.run(front(port, seconds))
    else:
        sys.exit("guess_clients.py: unknown mode " + mode)


if __name__ == "__main__":
    main()
