#!/usr/bin/env python3
"""How often an idle server wakes up: the context switches of all the threads of process PID
(voluntary and not, from /proc/PID/task/*/status), per second,
  quiet  with no client at all, for QUIET seconds;
  tab    with one open tab of the panel's page, for TAB seconds: every 2 s, on one keep-alive
         connection, GET /minecraft-status and GET /minecraft-log of the raw log's last 64 bytes,
         as the page's polling asks;
  round  a round of those two requests alone, the mean of ROUNDS made back to back,
and, from those, the tab's wake-ups beyond the ones its own requests cost. The thread count is
printed beside each."""
import argparse
import http.client
import os
import threading
import time


class Switches:
    """The context switches of process PID's threads, sampled twice a second so that a thread
    that ends in between takes at most half a second of them along."""

    def __init__(self, pid):
        self.pid = pid
        self.first, self.last = {}, {}
        self.stop = threading.Event()
        self.sampler = threading.Thread(target=self.run)

    def read(self):
        counts = {}
        for tid in os.listdir(f"/proc/{self.pid}/task"):
            try:
                with open(f"/proc/{self.pid}/task/{tid}/status") as f:
                    counts[tid] = sum(int(line.split()[1]) for line in f if "ctxt_switches:" in line)
            except (OSError, ValueError):
                continue
        return counts

    def sample(self):
        for tid, n in self.read().items():
            self.first.setdefault(tid, n if self.started else 0)
            self.last[tid] = n

    def run(self):
        while not self.stop.wait(0.5):
            self.sample()

    def __enter__(self):
        self.started = True
        self.sample()
        self.started = False  # a thread first seen later was born inside the window
        self.begin = time.monotonic()
        self.sampler.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.sampler.join()
        self.sample()
        self.seconds = time.monotonic() - self.begin
        self.total = sum(self.last[t] - self.first[t] for t in self.last)


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def tab_round(conn, log_size):
    for path, headers in (("/minecraft-status", {}),
                          ("/minecraft-log", {"Accept": "text/plain", "Range": f"bytes={max(0, log_size - 64)}-"})):
        conn.request("GET", path, headers=headers)
        conn.getresponse().read()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--log-size", type=int, required=True, help="bytes of the log the panel serves")
    ap.add_argument("--quiet", type=float, default=20)
    ap.add_argument("--tab", type=float, default=30)
    ap.add_argument("--rounds", type=int, default=20)
    args = ap.parse_args()

    before = threads(args.pid)
    with Switches(args.pid) as quiet:
        time.sleep(args.quiet)
    print(f"quiet: {quiet.total / quiet.seconds:.1f} wake-ups/s over {quiet.seconds:.0f} s; threads {before} -> {threads(args.pid)}")

    conn = http.client.HTTPConnection("127.0.0.1", args.port, timeout=10)
    rounds = 0
    with Switches(args.pid) as tab:
        start = time.monotonic()
        while time.monotonic() - start < args.tab:
            tab_round(conn, args.log_size)
            rounds += 1
            time.sleep(max(0, start + 2 * rounds - time.monotonic()))
    print(f"tab: {tab.total / tab.seconds:.1f} wake-ups/s over {tab.seconds:.0f} s, {rounds} rounds of 2 requests; threads {threads(args.pid)}")

    with Switches(args.pid) as burst:
        for _ in range(args.rounds):
            tab_round(conn, args.log_size)
    conn.close()
    per_round = burst.total / args.rounds
    beyond = (tab.total - per_round * rounds) / tab.seconds
    print(f"round: {per_round:.1f} wake-ups each ({args.rounds} back to back); "
          f"beyond the tab's requests: {beyond:.1f} wake-ups/s")


if __name__ == "__main__":
    main()
