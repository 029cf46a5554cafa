#!/usr/bin/python3
"""Soak run of the tunnel client: mixed traffic for a long while (ten minutes
by default) through tests/tunnel_harness and the Python cloud peer, with the
WebSocket dropped every so often.

Every 30 s it prints the bytes carried each way, the connections completed
and failed, the reconnections, and the agent's RSS and descriptor count; at
the end, a summary. Every byte is checked end to end: a connection either
completes unchanged or ends early with a prefix of its bytes. A corrupted
stream, a connection that neither completes nor ends, or an agent that exits
is reported as a FAULT and makes the exit status 1. Nothing else is judged.

Not a test and not run in CI. Loopback only; every process started here is
stopped by its pid. Needs Debian's python3-websockets:

    /usr/bin/python3 bench/soak.py --build-dir /tmp/build [--minutes 10]
"""

import argparse
import collections
import hashlib
import itertools
import logging
import os
import random
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "peer"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "integration"))

from cloud_peer import CloudPeer, make_token  # noqa: E402
from harness import Harness  # noqa: E402
from pki import make_pki  # noqa: E402
from services import ServicePool, pattern  # noqa: E402

KIB = 1024
MIB = 1024 * 1024
# A connection that neither completes nor ends within this is stalled.
STALL_SECONDS = 120.0
SOURCE_SIZES = (256 * KIB, 4 * MIB)

# Forward indexes, in the order the harness is given them.
FWD_ECHO, FWD_SOURCE_SMALL, FWD_SOURCE_LARGE = 0, 1, 2


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build-dir", default=os.environ.get(
        "PONTRA_BUILD_DIR", os.path.join(SOURCE, "build")),
        help="build folder holding tests/tunnel_harness")
    p.add_argument("--minutes", type=float, default=10.0, help="length of the run")
    p.add_argument("--report-every", type=float, default=30.0, metavar="S",
                   help="seconds between progress lines")
    p.add_argument("--drop-every", type=float, default=40.0, metavar="S",
                   help="seconds between WebSocket drops (0: never)")
    p.add_argument("--lanes", type=int, default=6,
                   help="connections under way at once")
    p.add_argument("--seed", type=int, default=1)
    return p.parse_args()


# --- the agent's resources ----------------------------------------------------

def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


# --- sessions -----------------------------------------------------------------

class SessionTracker:
    """Follows the peer's sessions in order; `current` is the newest one
    whose hello has arrived."""

    def __init__(self, peer):
        self.peer = peer
        self.cond = threading.Condition()
        self.current = None
        self.sessions = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True, name="sessions")
        self.thread.start()

    def _run(self):
        while not self.stopping.is_set():
            try:
                session = self.peer.wait_session(timeout=1.0)
            except AssertionError:
                continue
            # Data messages only feed the per-client streams from here on.
            session.keep_messages = False
            try:
                session.hello(timeout=15)
            except AssertionError:
                continue
            with self.cond:
                self.current = session
                self.sessions += 1
                self.cond.notify_all()

    def wait_live(self, timeout):
        """The current session once it is open, or None."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                s = self.current
                if s is not None and not s.closed.is_set():
                    return s
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self.stopping.is_set():
                    return None
                self.cond.wait(min(remaining, 0.5))

    def stop(self):
        self.stopping.set()
        self.thread.join(5)


# --- traffic ------------------------------------------------------------------

class Totals:
    def __init__(self):
        self.lock = threading.Lock()
        self.down = 0            # bytes the cloud received from local services
        self.completed = 0
        self.failed = {"dropped": 0, "closed by agent": 0}
        self.stalled = 0
        self.corrupt = 0
        self.faults = []

    def add(self, outcome, received, detail=""):
        with self.lock:
            self.down += received
            if outcome == "completed":
                self.completed += 1
            elif outcome in self.failed:
                self.failed[outcome] += 1
            elif outcome == "stalled":
                self.stalled += 1
                self.faults.append(f"stalled connection: {detail}")
            else:
                self.corrupt += 1
                self.faults.append(f"corrupt stream: {detail}")

    def snapshot(self):
        with self.lock:
            return (self.down, self.completed, sum(self.failed.values()),
                    dict(self.failed), self.stalled, self.corrupt)


# (kind, weight): short echoes, bulk echoes, small and large downloads, and
# connections held open a while before their echo.
KINDS = [("echo-small", 5), ("echo-bulk", 2), ("download-small", 2),
         ("download-large", 1), ("held", 1)]


def forget(session, client_id):
    # The peer keeps every client's bytes for the life of its session; a
    # soak frees them as soon as a connection is judged.
    with session._cond:
        session._clients.pop(client_id, None)


def run_one(session, client_id, kind, rng, stopping):
    """One connection through the tunnel; returns (outcome, bytes received
    at the cloud, detail)."""
    client = session.client(client_id)
    if kind.startswith("download"):
        size = SOURCE_SIZES[0] if kind == "download-small" else SOURCE_SIZES[1]
        expected = SOURCE_PATTERNS[size]
        client.open(FWD_SOURCE_SMALL if kind == "download-small" else FWD_SOURCE_LARGE)
        done = lambda: client.closed or session.closed.is_set()  # noqa: E731
    else:
        size = rng.randint(1, 64 * KIB) if kind != "echo-bulk" else rng.randint(MIB, 4 * MIB)
        expected = pattern(size, seed=client_id * 7919 + size)
        client.open(FWD_ECHO)
        if kind == "held":
            # Open and silent for a while, as an idle stream would be.
            if stopping.wait(rng.uniform(0.5, 3.0)):
                client.close()
                forget(session, client_id)
                return None, 0, ""      # the run ended: not counted
            if session.closed.is_set():
                forget(session, client_id)
                return "dropped", 0, ""
        client.send(expected)
        done = lambda: (len(client._data) >= size or client.closed  # noqa: E731
                        or session.closed.is_set())
    try:
        session.wait_for(done, timeout=STALL_SECONDS)
    except AssertionError:
        data = client.data
        forget(session, client_id)
        return "stalled", len(data), f"{kind} client {client_id}: {len(data)} of {size} bytes"
    data = client.data
    closed_by_agent = client.closed
    if not kind.startswith("download"):
        client.close()
    forget(session, client_id)
    if len(data) == size and hashlib.sha256(data).digest() == hashlib.sha256(expected).digest() \
            and (closed_by_agent or not kind.startswith("download")):
        return "completed", len(data), ""
    if not expected.startswith(data):
        return "corrupt", len(data), f"{kind} client {client_id}: {len(data)} of {size} bytes"
    return ("closed by agent" if closed_by_agent else "dropped"), len(data), ""


SOURCE_PATTERNS = {}


def lane(tracker, totals, new_id, seed, stopping):
    rng = random.Random(seed)
    kinds = [k for k, w in KINDS for _ in range(w)]
    while not stopping.is_set():
        session = tracker.wait_live(1.0)
        if session is None:
            continue
        kind = rng.choice(kinds)
        outcome, received, detail = run_one(session, new_id(), kind, rng, stopping)
        if outcome is not None:
            totals.add(outcome, received, detail)


# --- the run ------------------------------------------------------------------

def mb(n):
    return n / 1e6


def main():
    args = parse_args()
    # A drop aborts the peer's side under its queued writes: asyncio warns
    # once per write left, which says nothing about the agent.
    logging.getLogger("asyncio").setLevel(logging.ERROR)
    binary = os.path.join(args.build_dir, "tests", "tunnel_harness")
    if not os.access(binary, os.X_OK):
        sys.exit(f"{binary} not built (pass --build-dir)")
    duration = args.minutes * 60
    lifetime = duration + 600

    workdir = tempfile.mkdtemp(prefix="pontra-soak-")
    pki = make_pki(os.path.join(workdir, "pki"))
    peer = CloudPeer(pki.server_cert, pki.server_key).start()
    pool = ServicePool()
    h = None
    tracker = None
    stopping = threading.Event()
    lanes = []
    try:
        token = make_token()
        peer.serve_provisioning(token)
        echo = pool.echo(lifetime=lifetime)
        sources = [pool.source(size, seed=size, lifetime=lifetime) for size in SOURCE_SIZES]
        for size, src in zip(SOURCE_SIZES, sources):
            SOURCE_PATTERNS[size] = src.data
        argv = ["--port", peer.port, "--token", token,
                "--forward", f"echo:tcp:127.0.0.1:{echo.port}"]
        for i, src in enumerate(sources):
            argv += ["--forward", f"src{i}:tcp:127.0.0.1:{src.port}"]
        h = Harness(binary, argv, {"SSL_CERT_FILE": pki.ca_bundle,
                                   "SSL_CERT_DIR": pki.trust_dir})
        pid = h.proc.pid
        tracker = SessionTracker(peer)
        if tracker.wait_live(30) is None:
            sys.exit("the tunnel did not come up:\n" + h.tail())

        totals = Totals()
        ids = itertools.cycle(range(1, 65536))
        ids_lock = threading.Lock()

        def new_id():
            with ids_lock:
                return next(ids)

        start_rss, start_fds = rss_kib(pid), fd_count(pid)
        max_rss, max_fds = start_rss, start_fds
        print(f"soak: {args.minutes:g} min, {args.lanes} lanes, drop every "
              f"{args.drop_every:g} s; agent pid {pid}, RSS {start_rss} KiB, "
              f"{start_fds} fds", flush=True)
        for i in range(args.lanes):
            t = threading.Thread(target=lane, args=(tracker, totals, new_id, args.seed * 1000 + i,
                                                    stopping), daemon=True, name=f"lane-{i}")
            t.start()
            lanes.append(t)

        began = time.monotonic()
        next_report = began + args.report_every
        next_drop = began + args.drop_every if args.drop_every > 0 else float("inf")
        drops = 0
        while True:
            now = time.monotonic()
            if now - began >= duration or h.exited():
                break
            if now >= next_drop:
                session = tracker.wait_live(0)
                if session is not None:
                    session.drop()
                    drops += 1
                next_drop = now + args.drop_every
            if now >= next_report:
                rss, fds = rss_kib(pid), fd_count(pid)
                max_rss, max_fds = max(max_rss, rss), max(max_fds, fds)
                down, ok, failed, _, stalled, corrupt = totals.snapshot()
                up = sum(c.bytes_in for c in echo.conns)
                print(f"[{now - began:5.0f}s] cloud->local {mb(up):9.1f} MB  local->cloud "
                      f"{mb(down):9.1f} MB  completed {ok:6d}  failed {failed:5d}  "
                      f"stalled {stalled}  corrupt {corrupt}  reconnections "
                      f"{tracker.sessions - 1:3d}  RSS {rss} KiB  fds {fds}", flush=True)
                next_report += args.report_every
            # Until the next report, drop or the end; the agent's exit is
            # noticed within a second.
            stopping.wait(max(0.0, min(next_report, next_drop, began + duration, now + 1.0)
                              - time.monotonic()))

        stopping.set()
        for t in lanes:
            t.join(STALL_SECONDS + 10)
        # Let the last connections end so that the closing figures compare
        # with the opening ones: one WebSocket up, no local connection.
        quiet_deadline = time.monotonic() + 15
        services = [echo, *sources]
        while time.monotonic() < quiet_deadline and not all(
                c.closed for svc in services for c in svc.conns):
            time.sleep(0.1)
        elapsed = time.monotonic() - began
        end_rss = rss_kib(pid) if not h.exited() else -1
        end_fds = fd_count(pid) if not h.exited() else -1
        max_rss, max_fds = max(max_rss, end_rss), max(max_fds, end_fds)
        down, ok, failed, by_reason, stalled, corrupt = totals.snapshot()
        up = sum(c.bytes_in for c in echo.conns)
        faults = list(totals.faults)
        if h.exited():
            faults.append("the agent exited:\n" + h.tail())
        open_local = sum(1 for svc in services for c in svc.conns if not c.closed)
        if open_local:
            faults.append(f"{open_local} local connections still open after the run")
        # The agent's error lines, grouped by text (time and thread cut off).
        errors = collections.Counter(line.text.split(" error  ", 1)[1] for line in h.lines
                                     if " error  " in line.text)

        print("\nsummary")
        print(f"  duration            {elapsed:.0f} s")
        print(f"  bytes carried       cloud->local {mb(up):.1f} MB, local->cloud {mb(down):.1f} MB"
              f" ({mb(up + down) / elapsed:.1f} MB/s together)")
        print(f"  connections         completed {ok}, failed {failed} "
              f"({', '.join(f'{k} {v}' for k, v in by_reason.items())}), stalled {stalled},"
              f" corrupt {corrupt}")
        print(f"  reconnections       {tracker.sessions - 1} (drops {drops})")
        print(f"  agent RSS           start {start_rss} KiB, end {end_rss} KiB, max {max_rss} KiB")
        print(f"  agent descriptors   start {start_fds}, end {end_fds}, max {max_fds}")
        print(f"  agent error lines   {sum(errors.values())}")
        for text, count in errors.most_common(5):
            print(f"    {count:6d}  {text}")
        if faults:
            for fault in faults:
                print(f"FAULT {fault}")
            return 1
        print("  faults              none")
        return 0
    finally:
        stopping.set()
        if tracker is not None:
            tracker.stop()
        if h is not None:
            h.close()
        peer.stop()
        pool.stop_all()


if __name__ == "__main__":
    sys.exit(main())
