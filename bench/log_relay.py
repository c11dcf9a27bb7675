#!/usr/bin/env python3
"""The yardstick of bench/fanout_load.sh: the lines added to a log relayed as server-sent events
the plain way, one `tail -F` for all clients and a select loop that writes each batch of whole
lines, as one event, to every client. Usage: log_relay.py LOG PORT"""
import os
import selectors
import socket
import subprocess
import sys

path, port = sys.argv[1], int(sys.argv[2])
server = socket.create_server(("127.0.0.1", port), backlog=4096)
tail = subprocess.Popen(["tail", "-F", "-n", "0", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
sel = selectors.DefaultSelector()
sel.register(server, selectors.EVENT_READ, "accept")
sel.register(tail.stdout, selectors.EVENT_READ, "tail")
clients, held, offset = set(), b"", 0
header = b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"


def drop(c):
    sel.unregister(c)
    clients.discard(c)
    c.close()


while True:
    for key, _ in sel.select():
        if key.data == "accept":
            c, _ = server.accept()
            sel.register(c, selectors.EVENT_READ, b"")
        elif key.data == "tail":
            chunk = os.read(key.fd, 65536)
            offset += len(chunk)
            lines, lf, held = (held + chunk).rpartition(b"\n")
            if not lf:
                continue
            event = b"id: %d\n" % (offset - len(held)) + b"".join(b"data: " + l + b"\n" for l in lines.split(b"\n")) + b"\n"
            for c in list(clients):
                try:
                    c.send(event)
                except OSError:
                    drop(c)
        else:
            c, got = key.fileobj, key.fileobj.recv(4096)
            if not got:
                drop(c)
            elif c not in clients and b"\r\n\r\n" in key.data + got:
                c.sendall(header)
                c.setblocking(False)
                clients.add(c)
            elif c not in clients:
                sel.modify(c, selectors.EVENT_READ, key.data + got)
