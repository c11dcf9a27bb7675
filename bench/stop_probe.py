#!/usr/bin/env python3
"""SIGTERM to a running panel while requests are in flight and waiting:
  fast      clients asking GET /logger over and over, each on a new connection;
  behind    connections that each carry a POST /minecraft-status whose start is slow (the fake
            systemctl's delay) with a whole GET /logger pipelined behind it, which waits for
            the POST;
  busy      more such POSTs, each alone on its connection, which keep busy a server that gives
            each request a thread of its own until they run out;
  alone     whole GETs /logger on connections of their own, sent once the POSTs are, which wait
            for a thread on such a server.
A moment after the POSTs, the panel gets SIGTERM. Prints what became of every request that was
sent: answered (by status), an empty reply (the connection closed with nothing), or a reset;
and when the panel exited against when its children ended (the times the fake systemctl wrote
to ENDED)."""
import argparse
import collections
import os
import signal
import socket
import threading
import time

POST = (b"POST /minecraft-status HTTP/1.1\r\nHost: stop\r\nContent-Type: application/json\r\n"
        b"Content-Length: 15\r\n\r\n{\"status\":true}")
GET = b"GET /logger HTTP/1.1\r\nHost: stop\r\nConnection: close\r\n\r\n"


def exchange(port, request, timeout):
    """Sends REQUEST on a new connection and reads until the server closes it: the statuses of the
    replies, in order, how the connection ended ("closed" or "reset") and when the request had
    gone out; None when it could not connect, which means the listener had gone."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=2)
    except OSError:
        return None
    reply, end, sent_at = b"", "closed", time.monotonic()
    with s:
        s.settimeout(timeout)
        try:
            s.sendall(request)
            sent_at = time.monotonic()
            while True:
                data = s.recv(65536)
                if not data:
                    break
                reply += data
        except socket.timeout:
            end = "timed out"
        except OSError:
            end = "reset"
    statuses = [line[9:12].decode(errors="replace") for line in reply.split(b"\r\n") if line.startswith(b"HTTP/1.1 ")]
    return statuses, end, sent_at


def outcome(statuses, end, sent_at, index):
    """What became of the INDEXth request of a connection."""
    if index < len(statuses):
        return statuses[index]
    return "empty reply" if end == "closed" else end


def exited(pid):
    """Whether process PID has ended (a zombie that its parent has not reaped counts)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--fast", type=int, default=20)
    ap.add_argument("--behind", type=int, default=8)
    ap.add_argument("--busy", type=int, default=0)
    ap.add_argument("--alone", type=int, default=8)
    ap.add_argument("--before", type=float, default=2, help="seconds of fast requests before the POSTs")
    ap.add_argument("--after", type=float, default=1, help="seconds from the POSTs to SIGTERM")
    ap.add_argument("--ended", default="", help="file of the times the fake systemctl's children ended")
    ap.add_argument("--child-seconds", type=float, default=4, help="how long each of those children takes")
    args = ap.parse_args()

    term = [None]  # when SIGTERM was sent, monotonic
    fast = collections.Counter()
    lock = threading.Lock()

    def fast_client():
        while True:
            result = exchange(args.port, GET, 15)
            if result is None:
                return  # the listener is closed: nothing more can arrive
            what, sent_at = outcome(*result, 0), result[2]
            late = term[0] is not None and time.monotonic() >= term[0]
            # Sent well before SIGTERM (5 ms on loopback), a request had arrived by then; one
            # sent after it may have come after the panel had begun to stop.
            if not late:
                when = "before"
            elif sent_at < term[0] - 0.005:
                when = "sent more than 5 ms before SIGTERM, ended after it"
            elif sent_at < term[0]:
                when = "sent in the 5 ms before SIGTERM"
            else:
                when = "sent after SIGTERM"
            with lock:
                fast[(when, what)] += 1
            if late and sent_at > term[0] + 12:
                return  # a panel that keeps serving this long after SIGTERM did not stop

    results = collections.defaultdict(list)  # group -> what exchange gave

    def one(group, request):
        result = exchange(args.port, request, 30)
        with lock:
            results[group].append(result)

    def start(group, request, n):
        started = [threading.Thread(target=one, args=(group, request)) for _ in range(n)]
        for t in started:
            t.start()
        return started

    threads = [threading.Thread(target=fast_client) for _ in range(args.fast)]
    for t in threads:
        t.start()
    time.sleep(args.before)
    slow = start("behind", POST + GET, args.behind) + start("busy", POST, args.busy)
    children_done = time.monotonic() + args.child_seconds + 1
    time.sleep(0.2)  # the POSTs are in
    slow += start("alone", GET, args.alone)
    time.sleep(args.after)
    term[0] = time.monotonic()
    term_wall = time.time()
    os.kill(args.pid, signal.SIGTERM)
    while not exited(args.pid) and time.monotonic() - term[0] < 30:
        time.sleep(0.01)
    exit_after = time.monotonic() - term[0]
    exit_wall = time.time()
    for t in threads + slow:
        t.join()

    def counts(pairs):
        return ", ".join(f"{what} x{n}" for what, n in sorted(pairs.items())) or "none"

    print(f"fast clients ({args.fast}), ended before SIGTERM: {counts({w: n for (when, w), n in fast.items() if when == 'before'})}")
    for phase in ("sent more than 5 ms before SIGTERM, ended after it", "sent in the 5 ms before SIGTERM",
                  "sent after SIGTERM"):
        print(f"fast clients, {phase}: {counts({w: n for (when, w), n in fast.items() if when == phase})}")
    def group(name, index=0):
        return counts(collections.Counter(outcome(*r, index) if r else "could not connect" for r in results[name]))

    print(f"slow POSTs with a GET behind ({args.behind}): {group('behind')}")
    print(f"GETs pipelined behind them ({args.behind}): {group('behind', 1)}")
    if args.busy:
        print(f"slow POSTs alone ({args.busy}): {group('busy')}")
    print(f"GETs alone, sent after the POSTs ({args.alone}): {group('alone')}")
    print(f"panel exited {exit_after:.1f} s after SIGTERM" if exited(args.pid) else "panel still running 30 s after SIGTERM")
    if args.ended:
        time.sleep(max(0, children_done - time.monotonic()))  # a child left running has ended by now
        try:
            with open(args.ended) as f:
                ends = [float(line) for line in f if line.strip()]
        except OSError:
            ends = []
        late = sum(1 for e in ends if e > exit_wall)
        print(f"children: {len(ends)} ended by now, {late} of them after the panel exited"
              + (f"; the last {max(ends) - term_wall:.1f} s after SIGTERM" if ends else ""))


if __name__ == "__main__":
    main()
