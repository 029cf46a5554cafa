#!/usr/bin/python3
"""A small message's round trip while bulk traffic fills a narrow uplink.

The tunnel (TLS WebSocket) and `ssh -R` side by side, in the same run:

  bulk readers x4 ---\\                         /-- load_tool serve (source)
                      public port (cloud side)  -- device side
  echo prober -------/  (cloud_relay | sshd)    \\-- load_tool serve (echo)

The device's packets toward the cloud side's port (the relay's WebSocket
port, or sshd's) go through an htb class at RATE Mbit/s with a short pfifo
under it, as a camera's uplink would; everything else on lo is unshaped.
Four connections ask the device's service to source bytes without end and
read them as fast as they can; meanwhile one echo connection through the same
tunnel sends 64 bytes every 0.25 s and times each until it is back. Prints
figures, never judges them.

Every row runs in a process of its own inside a fresh network namespace
(`unshare -n`), so the traffic never leaves that namespace's loopback and the
namespace goes away with the row's processes. Every wait is bounded; every
process started is stopped by its pid.

Run through bench/latency.sh, which installs the packages, builds the harness
and the two helper programs, and passes its arguments on.
"""

import argparse
import json
import math
import os
import re
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import tunnel_bench as tb  # noqa: E402

WMEM = {
    "256k": "4096 16384 262144",
    "default": "4096 16384 4194304",
}
WMEM_LABEL = {"256k": "256 KiB", "default": "4 MiB (default)"}
PROGRAM_LABEL = {"tunnel": "tunnel", "ssh": "ssh -R"}
PROBE_SIZE = 64
SOURCE_FOREVER = 1 << 50
SHAPED_CLASS = "1:10"


# --- one row, inside its own network namespace ------------------------------------


def sh(*argv, check=True):
    return subprocess.run(argv, check=check, capture_output=True, text=True,
                          timeout=20).stdout


def assert_own_namespace(outer):
    """Refuses to touch lo or tc unless this process sits in a network
    namespace other than the one it was started from, holding nothing but lo."""
    own = os.stat("/proc/self/ns/net").st_ino
    links = [line.split(":")[1].strip().split("@")[0]
             for line in sh("ip", "-o", "link", "show").splitlines()]
    if own == outer or links != ["lo"]:
        raise SystemExit(f"not in a fresh network namespace (links {links}); "
                         "run through bench/latency.sh")


def set_up_namespace(wmem):
    sh("ip", "link", "set", "lo", "up")
    # At lo's own MTU of 64 KiB the pfifo's 20 packets would hold more than a
    # megabyte, a queue no camera's uplink has.
    sh("ip", "link", "set", "lo", "mtu", "1500")
    # Nor may TCP hand lo segments of several packets (lo takes them whole,
    # as if it were a NIC that segments on the wire): one such "packet" in
    # the pfifo holds up to 64 KiB, and 20 of them a second and more at
    # 2 Mbit/s. A camera's router queues packets of the MTU.
    sh("ip", "link", "set", "lo", "gso_max_size", "1500", "gso_max_segs", "1")
    with open("/proc/sys/net/ipv4/tcp_wmem", "w") as f:
        f.write(WMEM[wmem])
    with open("/proc/sys/net/ipv4/tcp_wmem") as f:
        got = " ".join(f.read().split())
    if got != WMEM[wmem]:
        raise RuntimeError(f"tcp_wmem reads {got!r}")
    # No default class: what the filter does not pick goes out unshaped.
    sh("tc", "qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb")


def shape_uplink(port, rate_mbit, queue_packets):
    sh("tc", "class", "add", "dev", "lo", "parent", "1:", "classid", SHAPED_CLASS,
       "htb", "rate", f"{rate_mbit}mbit", "ceil", f"{rate_mbit}mbit", "quantum", "1514")
    sh("tc", "qdisc", "add", "dev", "lo", "parent", SHAPED_CLASS, "handle", "10:",
       "pfifo", "limit", str(queue_packets))
    # Only the device's packets toward the cloud side: their acknowledgements
    # and everything the cloud side sends back stay unshaped.
    sh("tc", "filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1",
       "u32", "match", "ip", "dport", str(port), "0xffff", "flowid", SHAPED_CLASS)


def shaped_stats():
    """Bytes, packets and drops of the shaped class and its pfifo, and the
    pfifo's backlog right now."""
    out = {}
    text = sh("tc", "-s", "class", "show", "dev", "lo", "classid", SHAPED_CLASS)
    m = re.search(r"Sent (\d+) bytes (\d+) pkt \(dropped (\d+), overlimits (\d+)", text)
    if m:
        out.update(bytes=int(m.group(1)), packets=int(m.group(2)),
                   class_drops=int(m.group(3)))
    text = sh("tc", "-s", "qdisc", "show", "dev", "lo")
    m = re.search(r"qdisc pfifo 10:.*?dropped (\d+).*?backlog (\S+?)b (\d+)p", text, re.S)
    if m:
        backlog = m.group(2)
        scale = {"K": 1e3, "M": 1e6}.get(backlog[-1:], 1)
        out.update(queue_drops=int(m.group(1)),
                   backlog_bytes=int(float(backlog.rstrip("KM")) * scale),
                   backlog_packets=int(m.group(3)))
    return out


def send_queue(port):
    """Bytes waiting in the device's socket toward the cloud side (Send-Q):
    what its TCP holds unsent or unacknowledged."""
    text = sh("ss", "-tnH", "state", "established", f"( dport = :{port} )", check=False)
    queues = [int(line.split()[1]) for line in text.splitlines() if line.strip()]
    return max(queues) if queues else None


def fetch_pattern(port):
    """The service's byte pattern, straight from the service: the reference
    the bulk bytes are checked against."""
    period = (1 << 20) + 17
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"R" + period.to_bytes(8, "little"))
        data = bytearray()
        while len(data) < period:
            chunk = s.recv(period - len(data))
            if not chunk:
                raise RuntimeError("service closed while sending its pattern")
            data += chunk
    return bytes(data) * 2, period


class Traffic:
    """The echo prober and the bulk readers on one selector, in one thread,
    so that a probe's time is not a thread switch's."""

    def __init__(self, port, timeout, pattern):
        self.port = port
        self.timeout = timeout
        self.pattern, self.period = pattern
        self.sel = selectors.DefaultSelector()
        self.echo = self._connect(b"E" + bytes(8))
        self.sel.register(self.echo, selectors.EVENT_READ, "echo")
        self.sent = bytearray()        # every probe byte sent, in order
        self.received = 0
        self.probes = []               # [phase, send time, back time or None]
        self.echo_errors = []
        self.bulk = []                 # [socket, bytes received]
        self.bulk_errors = []
        self.buf = bytearray(256 * 1024)
        self.t0 = time.monotonic()     # moved to when the bulk starts

    def _connect(self, request):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(request)
        s.setblocking(False)
        return s

    def start_bulk(self, conns):
        self.t0 = time.monotonic()
        for _ in range(conns):
            s = self._connect(b"R" + SOURCE_FOREVER.to_bytes(8, "little"))
            self.sel.register(s, selectors.EVENT_READ, len(self.bulk))
            self.bulk.append([s, 0])

    def bulk_bytes(self):
        return sum(b[1] for b in self.bulk)

    def probe(self, phase):
        payload = os.urandom(PROBE_SIZE)
        self.probes.append([phase, time.monotonic(), None])
        self.sent += payload
        try:
            # 64 bytes always fit in an idle socket's buffer; a full one
            # would mean the probes themselves are stuck, which is a figure.
            if self.echo.send(payload) != PROBE_SIZE:
                self.echo_errors.append("short send")
        except (BlockingIOError, OSError) as exc:
            self.echo_errors.append(f"send: {exc}")

    def outstanding(self, now):
        """Probes neither back nor past their timeout."""
        return sum(1 for p in self.probes
                   if p[2] is None and now - p[1] < self.timeout)

    def _read_echo(self, now):
        try:
            data = self.echo.recv(4096)
        except BlockingIOError:
            return
        except OSError as exc:
            data, err = b"", str(exc)
        else:
            err = "closed"
        if not data:
            self.echo_errors.append(f"echo connection {err}")
            self.sel.unregister(self.echo)
            return
        at = self.received
        if self.sent[at:at + len(data)] != data:
            self.echo_errors.append(f"echo bytes differ at offset {at}")
        self.received += len(data)
        for i in range(at // PROBE_SIZE, min(self.received // PROBE_SIZE, len(self.probes))):
            self.probes[i][2] = now

    def _read_bulk(self, index):
        s, got = self.bulk[index]
        try:
            n = s.recv_into(self.buf)
        except BlockingIOError:
            return
        except OSError as exc:
            n, exc_text = 0, str(exc)
        else:
            exc_text = "closed"
        if n == 0:
            self.bulk_errors.append(f"bulk connection {index} {exc_text} after {got} bytes")
            self.sel.unregister(s)
            return
        at = got % self.period
        if self.pattern[at:at + n] != self.buf[:n]:
            self.bulk_errors.append(f"bulk connection {index}: bytes differ near offset {got}")
        self.bulk[index][1] = got + n

    def pump(self, until, probe_every=None, phase=None, done=None):
        """Reads whatever arrives until `until` (monotonic) or until done()
        holds, sending a probe every `probe_every` seconds if asked."""
        next_probe = time.monotonic()
        while True:
            now = time.monotonic()
            if now >= until or (done and done(now)):
                return
            if probe_every and now >= next_probe:
                self.probe(phase)
                next_probe += probe_every
            wake = until if not probe_every else min(until, next_probe)
            for key, _ in self.sel.select(max(0.0, min(wake - now, 0.05))):
                if key.data == "echo":
                    self._read_echo(time.monotonic())
                else:
                    self._read_bulk(key.data)

    def idle_probes(self, count, spacing, phase="idle"):
        for _ in range(count):
            self.probe(phase)
            start = time.monotonic()
            self.pump(start + self.timeout, done=lambda now: self.probes[-1][2] is not None)
            self.pump(start + spacing)

    def samples(self):
        out = []
        for phase, sent, back in self.probes:
            if phase == "first":
                continue
            late = back is not None and back - sent > self.timeout
            out.append({"phase": phase, "t": round(sent - self.t0, 4),
                        "ms": None if back is None or late else round((back - sent) * 1e3, 3),
                        # A timed-out probe that came back before the row ended.
                        "late_ms": round((back - sent) * 1e3, 3) if late else None})
        return out

    def close(self):
        for s, _ in self.bulk:
            s.close()
        self.echo.close()
        self.sel.close()


def run_row(cfg):
    """One program at one rate and one tcp_wmem, in this process's own
    namespace. Returns the row's raw figures."""
    assert_own_namespace(cfg["outer_netns"])
    set_up_namespace(cfg["wmem"])
    tools = {name: os.path.join(cfg["tools_dir"], name) for name in ("cloud_relay", "load_tool")}
    harness = os.path.join(cfg["build_dir"], "tests", "tunnel_harness")
    workdir = os.path.join(cfg["workdir"], cfg["name"])
    os.makedirs(workdir, exist_ok=True)
    row = {k: cfg[k] for k in ("program", "rate", "wmem")}
    began = time.monotonic()
    service = system = traffic = None
    try:
        service = tb.Proc("local_service", [tools["load_tool"], "serve", "0"], workdir)
        svc_port = int(service.wait_line(r"^READY port=(\d+)").group(1))
        if cfg["program"] == "tunnel":
            pki = load_pki(os.path.join(cfg["workdir"], "pki"))
            system = tb.TunnelSystem(tools, harness, pki, svc_port, svc_port, workdir,
                                     cfg["tls_ciphersuite"], 0, ["--record-per-frame"])
            uplink_port = system.ws_port
            row["cipher"] = system.cipher
        else:
            system = tb.SshSystem(svc_port, svc_port, cfg["workdir"], None)
            uplink_port = system.ssh_port
            row["cipher"] = ssh_default_cipher()
        shape_uplink(uplink_port, cfg["rate"], cfg["queue_packets"])
        pattern = fetch_pattern(svc_port)
        traffic = Traffic(system.svc_port, cfg["timeout"], pattern)
        # One unmeasured probe: the path is up end to end.
        traffic.idle_probes(1, 0.05, phase="first")
        traffic.idle_probes(cfg["idle_probes"], cfg["idle_spacing"])
        print(f"  idle: {cfg['idle_probes']} probes", flush=True)

        row["set_up_s"] = round(time.monotonic() - began, 2)
        traffic.start_bulk(cfg["bulk_conns"])
        flowing = time.monotonic() + cfg["timeout"]
        traffic.pump(flowing, done=lambda now: all(b[1] for b in traffic.bulk))
        row["bulk_start_s"] = round(time.monotonic() - traffic.t0, 3)
        traffic.pump(time.monotonic() + cfg["warmup"])
        before = shaped_stats()
        w0, b0 = time.monotonic(), traffic.bulk_bytes()
        half = w0 + cfg["window"] / 2
        traffic.pump(half, probe_every=cfg["interval"], phase="load")
        row["mid_window"] = {"queue": shaped_stats(), "device_send_q": send_queue(uplink_port)}
        traffic.pump(w0 + cfg["window"], probe_every=cfg["interval"], phase="load")
        w1, b1 = time.monotonic(), traffic.bulk_bytes()
        after = shaped_stats()
        # The last probes are given their full time under the same load.
        traffic.pump(w1 + cfg["timeout"] + 0.1, done=lambda now: not traffic.outstanding(now))
        row["drain_s"] = round(time.monotonic() - w1, 3)
        row["window_s"] = w1 - w0
        row["window_bulk_bytes"] = b1 - b0
        row["link_share"] = (b1 - b0) * 8 / (cfg["rate"] * 1e6 * (w1 - w0))
        row["shaped"] = {k: after.get(k, 0) - before.get(k, 0)
                         for k in ("bytes", "packets", "class_drops", "queue_drops")}
        row["shaped_share"] = row["shaped"]["bytes"] * 8 / (cfg["rate"] * 1e6 * (w1 - w0))
        row["samples"] = traffic.samples()
        row["echo_errors"] = traffic.echo_errors[:5]
        row["bulk_errors"] = traffic.bulk_errors[:5]
        row["alive"] = system.device.alive()
    finally:
        if traffic:
            traffic.close()
        if system:
            if cfg["program"] == "ssh":
                stop_ssh(system)
            try:
                system.stop()
            except Exception as exc:    # keep stopping the rest
                print(f"  stopping {cfg['program']}: {exc}", file=sys.stderr)
        if service:
            service.stop()
    row["row_s"] = round(time.monotonic() - began, 2)
    return row


def stop_ssh(system):
    """Neither ssh -N nor sshd -D reads its standard input, so closing it
    would only cost Proc.stop's grace period twice per row. The client goes
    first, then whatever sshd children are left, then the listener, so that
    the listener reaps its own children."""
    children = [pid for pid in tb.descendants(system.sshd.pid) if pid != system.sshd.pid]
    if system.device.alive():
        os.kill(system.device.pid, signal.SIGTERM)
        try:
            system.device.proc.wait(5)
        except subprocess.TimeoutExpired:
            os.kill(system.device.pid, signal.SIGKILL)
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline and any(is_sshd(pid) for pid in children):
        time.sleep(0.05)
    for pid in children:
        if is_sshd(pid):
            os.kill(pid, signal.SIGKILL)
    time.sleep(0.1)
    if system.sshd.alive():
        os.kill(system.sshd.pid, signal.SIGTERM)


def is_sshd(pid):
    """pid is still a running sshd (not a zombie, not a reused pid)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return False
    return "(sshd)" in stat and stat.rsplit(")", 1)[1].split()[0] != "Z"


def load_pki(path):
    """The run's throwaway CA and server certificate, made once outside."""
    from pki import Pki
    with open(os.path.join(path, "pki.json")) as f:
        return Pki(**json.load(f))


def ssh_default_cipher():
    out = sh("ssh", "-G", "-F", "/dev/null", "127.0.0.1", check=False)
    m = re.search(r"^ciphers (\S+)", out, re.M)
    return m.group(1).split(",")[0] if m else "ssh's default"


def row_main(cfg_path):
    with open(cfg_path) as f:
        cfg = json.load(f)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    tb.DEVICE_NOFILE = 1024
    row = run_row(cfg)
    with open(cfg["result"], "w") as f:
        json.dump(row, f)


# --- the whole run, outside any namespace ------------------------------------------


def percentile(values, p):
    """Nearest rank over values where None (timed out) sorts last."""
    if not values:
        return None
    ordered = sorted(values, key=lambda v: math.inf if v is None else v)
    return ordered[min(len(ordered) - 1, max(0, int(p * (len(ordered) - 1) + 0.5)))]


def summarise(row, timeout):
    idle = [s["ms"] for s in row["samples"] if s["phase"] == "idle"]
    load = [s["ms"] for s in row["samples"] if s["phase"] == "load"]

    def cell(values, p):
        if not values:
            return "n/a"
        v = percentile(values, p)
        return f">{timeout * 1000:,.0f}" if v is None else f"{v:,.1f}" if v < 10 else f"{v:,.0f}"
    return {
        "idle_p50": cell(idle, 0.5), "p50": cell(load, 0.5), "p99": cell(load, 0.99),
        "max": cell(load, 1.0), "timed_out": sum(1 for v in load if v is None),
        "probes": len(load), "share": f"{row['link_share'] * 100:.0f} %",
    }


def print_table(rows, args):
    print()
    print("| rate | tcp_wmem max | program | idle p50 ms | load p50 ms | p99 ms | max ms "
          "| timed out | bulk link share |")
    print("|---|---|---|---|---|---|---|---|---|")
    for row in rows:
        if "error" in row:
            print(f"| {row['rate']} Mbit/s | {WMEM_LABEL[row['wmem']]} | "
                  f"{PROGRAM_LABEL[row['program']]} | {row['error']} ||||||")
            continue
        s = summarise(row, args.timeout)
        print(f"| {row['rate']} Mbit/s | {WMEM_LABEL[row['wmem']]} | "
              f"{PROGRAM_LABEL[row['program']]} | {s['idle_p50']} | {s['p50']} | {s['p99']} | "
              f"{s['max']} | {s['timed_out']} of {s['probes']} | {s['share']} |")
    print()
    for row in rows:
        if "error" in row:
            continue
        mid = row.get("mid_window", {})
        q = mid.get("queue", {})
        notes = []
        if row["echo_errors"]:
            notes.append(f"echo: {row['echo_errors']}")
        if row["bulk_errors"]:
            notes.append(f"bulk: {row['bulk_errors']}")
        late = sorted(x["late_ms"] for x in row["samples"] if x.get("late_ms"))
        if late:
            notes.append(f"{len(late)} timed-out probes came back later, after "
                         f"{late[0] / 1000:.1f} to {late[-1] / 1000:.1f} s")
        if not row.get("alive", True):
            notes.append("device side had exited")
        print(f"{row['rate']:>4} Mbit/s {row['wmem']:>7} {row['program']:>6}: shaped class "
              f"carried {row['shaped_share'] * 100:.0f} % of the rate "
              f"({row['shaped']['packets']} packets, {row['shaped']['queue_drops']} dropped); "
              f"mid-window: pfifo {q.get('backlog_packets', '?')} packets, device Send-Q "
              f"{fmt_bytes(mid.get('device_send_q'))}"
              + (f"; {'; '.join(notes)}" if notes else ""))


def fmt_bytes(n):
    if n is None:
        return "n/a"
    return f"{n / 1024:,.0f} KiB"


def plot(rows, path, args):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    rates = list(dict.fromkeys(r["rate"] for r in rows))
    wmems = list(dict.fromkeys(r["wmem"] for r in rows))
    fig, axes = plt.subplots(len(rates), len(wmems), squeeze=False, sharex=True,
                             figsize=(6.5 * len(wmems), 3.2 * len(rates)))
    colours = {"tunnel": "tab:red", "ssh": "tab:blue"}
    ceiling = args.timeout * 1000
    for i, rate in enumerate(rates):
        for j, wmem in enumerate(wmems):
            ax = axes[i][j]
            for row in rows:
                if row["rate"] != rate or row["wmem"] != wmem or "samples" not in row:
                    continue
                label = f"{PROGRAM_LABEL[row['program']]} ({row['link_share'] * 100:.0f} % of link)"
                for phase in ("idle", "load"):
                    got = [s for s in row["samples"] if s["phase"] == phase and s["ms"] is not None]
                    ax.plot([s["t"] for s in got], [s["ms"] for s in got], ".-", ms=3, lw=0.7,
                            color=colours[row["program"]], label=label if phase == "load" else None)
                lost = [s["t"] for s in row["samples"] if s["ms"] is None]
                if lost:
                    ax.plot(lost, [ceiling] * len(lost), "x", color=colours[row["program"]],
                            label=f"{PROGRAM_LABEL[row['program']]} timed out")
            ax.set_yscale("log")
            ax.axvline(0, color="grey", lw=0.5)
            ax.set_title(f"{rate} Mbit/s uplink, tcp_wmem max {WMEM_LABEL[wmem]}", fontsize=9)
            ax.grid(True, which="both", lw=0.3, alpha=0.5)
            ax.legend(fontsize=7, loc="center right")
            if j == 0:
                ax.set_ylabel("64 B echo, ms")
            if i == len(rates) - 1:
                ax.set_xlabel("s since the bulk started (idle probes before 0)")
    fig.suptitle("Round trip of 64 bytes while 4 connections fill the uplink", fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--row":
        row_main(sys.argv[2])
        return
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default="/tmp/bench-build")
    parser.add_argument("--tools-dir", help="cloud_relay and load_tool (default BUILD/bench-tools)")
    parser.add_argument("--rates", default="8,2,50", help="uplink rates, Mbit/s")
    parser.add_argument("--wmem", default="256k,default",
                        help="tcp_wmem variants: 256k (max 256 KiB), default (max 4 MiB)")
    parser.add_argument("--programs", default="tunnel,ssh")
    parser.add_argument("--window", type=float, help="measuring window per row, s (20)")
    parser.add_argument("--warmup", type=float, help="bulk flowing before probing, s (3)")
    parser.add_argument("--interval", type=float, default=0.25, help="between probes, s")
    parser.add_argument("--idle-probes", type=int, help="probes before the load (20)")
    parser.add_argument("--timeout", type=float, default=10.0,
                        help="a probe not back after this many s counts as timed out")
    parser.add_argument("--bulk-conns", type=int, default=4)
    parser.add_argument("--queue-packets", type=int, default=20, help="the shaped pfifo's limit")
    parser.add_argument("--tls-ciphersuite", default="TLS_AES_128_GCM_SHA256")
    parser.add_argument("--quick", action="store_true", help="8 s windows, 10 idle probes")
    parser.add_argument("--json", help="write the raw samples here")
    parser.add_argument("--plot", default=os.path.join(HERE, "latency.png"))
    parser.add_argument("--keep", action="store_true", help="keep the logs")
    args = parser.parse_args()
    defaults = dict(window=20.0, warmup=3.0, idle_probes=20)
    if args.quick:
        defaults = dict(window=8.0, warmup=2.0, idle_probes=10)
    for key, value in defaults.items():
        if getattr(args, key) is None:
            setattr(args, key, value)
    args.build_dir = os.path.realpath(args.build_dir)
    args.tools_dir = args.tools_dir or os.path.join(args.build_dir, "bench-tools")
    rates = [float(r) if "." in r else int(r) for r in args.rates.split(",")]
    wmems = args.wmem.split(",")
    programs = args.programs.split(",")
    for w in wmems:
        if w not in WMEM:
            parser.error(f"--wmem: {w} is not one of {', '.join(WMEM)}")
    for p in programs:
        if p not in PROGRAM_LABEL:
            parser.error(f"--programs: {p} is not one of {', '.join(PROGRAM_LABEL)}")
    if not shutil.which("unshare"):
        raise SystemExit("unshare (util-linux) is needed for the network namespace")

    workdir = tempfile.mkdtemp(prefix="latency-bench-")
    pki = tb.make_pki(os.path.join(workdir, "pki"))
    with open(os.path.join(workdir, "pki", "pki.json"), "w") as f:
        json.dump(vars(pki), f)
    started = time.monotonic()
    print(f"work directory {workdir}; {os.cpu_count()} CPUs; load average "
          f"{os.getloadavg()[0]:.2f} at start; harness {args.build_dir}", flush=True)
    rows = []
    try:
        for rate in rates:
            for wmem in wmems:
                for program in programs:
                    name = f"{program}-{rate}-{wmem}"
                    cfg = dict(name=name, program=program, rate=rate, wmem=wmem,
                               build_dir=args.build_dir, tools_dir=args.tools_dir,
                               workdir=workdir, window=args.window, warmup=args.warmup,
                               interval=args.interval, idle_probes=args.idle_probes,
                               idle_spacing=0.1, timeout=args.timeout,
                               bulk_conns=args.bulk_conns, queue_packets=args.queue_packets,
                               tls_ciphersuite=args.tls_ciphersuite,
                               outer_netns=os.stat("/proc/self/ns/net").st_ino,
                               result=os.path.join(workdir, f"{name}.json"))
                    cfg_path = os.path.join(workdir, f"{name}.cfg.json")
                    with open(cfg_path, "w") as f:
                        json.dump(cfg, f)
                    print(f"{PROGRAM_LABEL[program]}, {rate} Mbit/s, tcp_wmem {WMEM[wmem]}",
                          flush=True)
                    rows.append(run_isolated(cfg, cfg_path, args))
    except BaseException:
        if not args.keep:
            shutil.rmtree(workdir, ignore_errors=True)
        raise
    elapsed = time.monotonic() - started
    print_table(rows, args)
    print(f"\n{args.bulk_conns} bulk connections device->cloud; probes of {PROBE_SIZE} B every "
          f"{args.interval:g} s over {args.window:g} s after {args.warmup:g} s of warm-up; "
          f"idle: {args.idle_probes} probes; pfifo of {args.queue_packets} packets at lo MTU "
          f"1500; ciphers: " + "; ".join(sorted({f"{PROGRAM_LABEL[r['program']]} {r['cipher']}"
                                                for r in rows if "cipher" in r})))
    print(f"elapsed {elapsed:.0f} s; load average at the end {os.getloadavg()[0]:.2f}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"rows": rows, "args": vars(args)}, f, indent=1)
    if args.plot and any("samples" in r for r in rows):
        plot(rows, args.plot, args)
        print(f"plot: {args.plot}")
    if args.keep:
        print(f"logs kept in {workdir}")
    else:
        shutil.rmtree(workdir, ignore_errors=True)


def stop_row(proc):
    proc.terminate()
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(10)


def run_isolated(cfg, cfg_path, args):
    """One row in a child process in a fresh network namespace; the
    namespace ends with that child and the processes it started."""
    bound = 60 + args.idle_probes * (0.1 + 0.05) + args.warmup + args.window + 2 * args.timeout
    proc = subprocess.Popen(["unshare", "-n", sys.executable, os.path.abspath(__file__),
                             "--row", cfg_path], start_new_session=True)
    try:
        proc.wait(bound)
    except subprocess.TimeoutExpired:
        print(f"  no result within {bound:.0f} s: stopping the row", flush=True)
        stop_row(proc)
    except BaseException:
        # Interrupted: the row stops its own processes on SIGTERM.
        stop_row(proc)
        raise
    base = {k: cfg[k] for k in ("program", "rate", "wmem")}
    if proc.returncode != 0 or not os.path.exists(cfg["result"]):
        return dict(base, error=f"row failed (exit {proc.returncode})")
    with open(cfg["result"]) as f:
        row = json.load(f)
    s = summarise(row, args.timeout)
    print(f"  idle p50 {s['idle_p50']} ms; under load p50 {s['p50']} ms, p99 {s['p99']}, "
          f"max {s['max']}, {s['timed_out']} of {s['probes']} timed out; bulk {s['share']} "
          f"of the link", flush=True)
    return row


if __name__ == "__main__":
    main()
