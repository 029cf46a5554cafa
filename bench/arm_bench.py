#!/usr/bin/python3
"""Instructions executed on the device side, on the camera's instruction set:
the armhf tunnel client (tunnel_harness) and Debian's armhf OpenSSH client
(ssh -R), each run under qemu-arm with the insn_count plugin, carrying the
same loads between the same two ends as bench/run.sh, smaller:

  load_tool / HTTP client -> cloud side public port -> device side -> local service
                             (cloud_relay | sshd,        (qemu-arm: tunnel_harness
                              both native)                | ssh -R)

on two CPU models: one without AES instructions and one with them. The
counts are user-space guest instructions of the device process (all its
threads); the kernel's work for its system calls is not in them.
Instructions are not cycles: a NEON instruction and a scalar one count the
same. Prints figures, never judges them.

Beside them, the floor: OpenSSL's AEAD alone on 16 KiB records
(aead_floor.c, armhf) under the same plugin and CPU model, and each column
over it. With --profile the bulk loads run under tb_profile.so instead and
print the device's top functions and its system calls per GiB.

Run through bench/arm_run.sh, which builds the plugin, the armhf harness and
the helpers, and unpacks the armhf OpenSSH client.
"""

import argparse
import base64
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import tb_symbols  # noqa: E402
from tunnel_bench import (GIB, LocalServices, Proc, free_port,  # noqa: E402
                          make_pki, wait_accepting)

TLS_SUITES = {"aes": "TLS_AES_128_GCM_SHA256", "chacha20": "TLS_CHACHA20_POLY1305_SHA256",
              "aes256": "TLS_AES_256_GCM_SHA384"}
# The AEAD each column's bytes go through, for its floor (aead_floor.c).
FLOOR_SUITES = ("chacha20-poly1305", "aes-128-gcm", "aes-256-gcm")
SSH_AES = "aes128-gcm@openssh.com"
# Instructions within 100 ms below which a device counts as quiet.
QUIET = 5000


class Counter:
    """The plugin's output file: the device's instructions so far."""

    def __init__(self, path):
        self.path = path

    def read(self):
        with open(self.path) as f:
            return int(f.read().strip() or 0)

    def settled(self, timeout=10.0):
        """The count once the device has gone quiet: two reads 100 ms apart
        (five of the plugin's periods) less than QUIET apart. An idle device
        is not silent (the harness polls its standard input every 20 ms, the
        logger flushes every second: about 10,000 instructions a second on
        the Cortex-A7 model), and that idle work is part of every figure."""
        deadline = time.monotonic() + timeout
        last = None
        while True:
            try:
                now = self.read()
            except (FileNotFoundError, ValueError):
                now = None
            if now is not None and last is not None and now - last < QUIET:
                return now
            if time.monotonic() > deadline:
                if now is None:
                    raise RuntimeError(f"no count in {self.path}")
                return now
            last = now
            time.sleep(0.1)


def emulated(args, cpu, out):
    if args.profile:
        return [args.qemu, "-cpu", cpu, "-L", "/", "-plugin",
                f"{args.profile_plugin},out={out},profile={out}.profile"]
    return [args.qemu, "-cpu", cpu, "-L", "/", "-plugin", f"{args.plugin},out={out}"]


def snapshot(counter, timeout=30.0):
    """A profile snapshot of the device (tb_profile.c): asks for one and
    waits until the plugin has written it."""
    request = f"{counter.path}.profile.req"
    open(request, "w").close()
    deadline = time.monotonic() + timeout
    while os.path.exists(request):
        if time.monotonic() > deadline:
            raise RuntimeError("no profile snapshot within the deadline")
        time.sleep(0.02)
    return tb_symbols.Snapshot(f"{counter.path}.profile")


def floor(args, cpu):
    """{suite: {"seal"|"open": instructions per GiB}} of aead_floor under
    the same plugin and CPU model: the difference of two sizes, so that the
    start-up cancels out."""
    out = {}
    small, big = args.floor_bytes
    for suite in FLOOR_SUITES:
        for op in ("seal", "open"):
            counts = []
            for size in (small, big):
                path = os.path.join(args.workdir, f"floor-{cpu}-{suite}-{op}-{size}")
                subprocess.run([args.qemu, "-cpu", cpu, "-L", "/", "-plugin",
                                f"{args.plugin},out={path}", args.floor_program, suite, op,
                                str(size)], check=True, timeout=args.timeout,
                               stdout=subprocess.DEVNULL)
                with open(path) as f:
                    counts.append(int(f.read().strip()))
            out.setdefault(suite, {})[op] = (counts[1] - counts[0]) / ((big - small) / GIB)
        print(f"  floor {suite}: seal {out[suite]['seal'] / 1e9:.2f} G/GiB, "
              f"open {out[suite]['open'] / 1e9:.2f} G/GiB", flush=True)
    return out


class Tunnel:
    def __init__(self, args, tools, pki, services, cpu, suite, workdir, tag):
        self.counter = Counter(os.path.join(workdir, f"insns-{tag}"))
        self.relay = Proc(f"cloud_relay-{tag}", [
            tools["cloud_relay"], "--cert", pki.server_cert, "--key", pki.server_key,
            "--public", "0:0", "--public", "0:1", "--ciphersuites", suite,
            "--record-per-frame"], workdir)
        m = self.relay.wait_line(r"^READY ws_port=(\d+) public=(\d+):0,(\d+):1")
        ws_port = int(m.group(1))
        self.svc_port, self.http_port = int(m.group(2)), int(m.group(3))
        token = base64.b64encode(json.dumps(
            {"camid": 1, "cmngrid": 2, "pontra": "localhost"}).encode()).decode()
        # The order is the agent's own (by the CPU); the relay offers one
        # suite only, so the row's cipher is certain.
        self.device = Proc(f"tunnel_harness-{tag}", [
            *emulated(args, cpu, self.counter.path), args.harness,
            "--port", str(ws_port), "--token", token,
            "--ws-endpoint", "localhost", "/device-ws",
            "--forward", f"svc:tcp:127.0.0.1:{services.svc_port}",
            "--forward", f"http:tcp:127.0.0.1:{services.http_port}"],
            workdir, env={"SSL_CERT_FILE": pki.ca_bundle, "SSL_CERT_DIR": pki.trust_dir})
        m = self.relay.wait_line(r"^SESSION .*cipher=(\S+) version=(\S+)", timeout=120)
        self.cipher = f"{m.group(2)} {m.group(1)}"

    def stop(self):
        self.device.stop(say=b"exit\n")
        self.relay.stop()


class Ssh:
    def __init__(self, args, services, cpu, cipher, workdir, tag):
        self.counter = Counter(os.path.join(workdir, f"insns-{tag}"))
        d = os.path.join(workdir, "ssh")
        os.makedirs(d, exist_ok=True)
        for name in ("host_key", "user_key"):
            path = os.path.join(d, name)
            if not os.path.exists(path):
                subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C",
                                f"bench-{name}", "-f", path], check=True, timeout=30)
        shutil.copy(os.path.join(d, "user_key.pub"), os.path.join(d, "authorized_keys"))
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        ssh_port = free_port()
        config = os.path.join(d, f"sshd_config-{tag}")
        with open(config, "w") as f:
            f.write(f"""Port {ssh_port}
ListenAddress 127.0.0.1
HostKey {d}/host_key
AuthorizedKeysFile {d}/authorized_keys
PidFile {d}/sshd-{tag}.pid
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
AllowTcpForwarding remote
X11Forwarding no
PrintMotd no
MaxStartups 100
LogLevel ERROR
""")
        self.sshd = Proc(f"sshd-{tag}", ["/usr/sbin/sshd", "-D", "-e", "-f", config], d)
        wait_accepting(ssh_port)
        self.svc_port, self.http_port = free_port(), free_port()
        cipher_args = ["-c", cipher] if cipher else []
        self.device = Proc(f"ssh-{tag}", [
            *emulated(args, cpu, self.counter.path), args.ssh,
            "-F", "/dev/null", "-N", "-T", "-o", "BatchMode=yes",
            "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "ExitOnForwardFailure=yes", "-o", "IdentitiesOnly=yes",
            "-o", "LogLevel=ERROR", "-i", os.path.join(d, "user_key"),
            "-p", str(ssh_port), *cipher_args,
            "-R", f"127.0.0.1:{self.svc_port}:127.0.0.1:{services.svc_port}",
            "-R", f"127.0.0.1:{self.http_port}:127.0.0.1:{services.http_port}",
            "root@127.0.0.1"], d)
        wait_accepting(self.svc_port, timeout=120)
        wait_accepting(self.http_port, timeout=120)
        self.cipher = cipher or "chacha20-poly1305@openssh.com (OpenSSH's first)"

    def stop(self):
        self.device.stop()
        self.sshd.stop()


def http_requests(port, count, connections, timeout):
    """count GETs of /index.html over `connections` keep-alive connections;
    the number answered 200 with the whole body."""
    done = [0] * connections

    def worker(i):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        for _ in range(count // connections + (i < count % connections)):
            conn.request("GET", "/index.html")
            response = conn.getresponse()
            body = response.read()
            if response.status == 200 and body:
                done[i] += 1
        conn.close()
    threads = [threading.Thread(target=worker, args=(i,)) for i in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(done)


def measure(args, tools, system):
    """Instructions of the device for each load, {figure: (insns, units,
    seconds)}, and with --profile each bulk load's {figure: (instructions
    per function, system calls, units)}."""
    out = {}
    profiles = {}
    env = dict(os.environ, LOAD_TOOL_TIMEOUT="60")

    def load(name, argv, units):
        before = system.counter.settled()
        profile_before = snapshot(system.counter) if args.profile and name in BULK else None
        t0 = time.monotonic()
        proc = subprocess.run([tools["load_tool"], *argv], env=env, capture_output=True,
                              text=True, timeout=args.timeout)
        lines = proc.stdout.strip().splitlines()
        result = json.loads(lines[-1]) if lines else {"ok": False}
        if not result.get("ok"):
            raise RuntimeError(f"{name}: {proc.stdout[-300:]} {proc.stderr[-300:]}")
        out[name] = (system.counter.settled() - before, units, time.monotonic() - t0)
        if profile_before is not None:
            insns, calls, maps = tb_symbols.difference(profile_before, snapshot(system.counter))
            profiles[name] = (tb_symbols.by_function(insns, maps), calls, units)
        print(f"    {name}: {out[name][0] / units:,.0f} per unit, {out[name][2]:.1f} s", flush=True)

    load("c2d", ["c2d", "127.0.0.1", str(system.svc_port), str(args.bulk_bytes)],
         args.bulk_bytes / GIB)
    load("d2c", ["d2c", "127.0.0.1", str(system.svc_port), str(args.bulk_bytes)],
         args.bulk_bytes / GIB)
    if not args.bulk_only:
        load("short", ["short", "127.0.0.1", str(system.svc_port), str(args.short_count)],
             args.short_count)
    if args.bulk_only:
        return out, profiles
    before = system.counter.settled()
    t0 = time.monotonic()
    answered = http_requests(system.http_port, args.http_count, args.http_connections,
                             args.timeout)
    if answered != args.http_count:
        raise RuntimeError(f"HTTP: {answered} of {args.http_count} answered")
    out["http"] = (system.counter.settled() - before, args.http_count / 1000,
                   time.monotonic() - t0)
    print(f"    http: {out['http'][0] / (args.http_count / 1000):,.0f} per 1000, "
          f"{out['http'][2]:.1f} s", flush=True)
    return out, profiles


COLUMNS = [
    ("agent AES-GCM", "tunnel", "aes"),
    ("agent ChaCha20", "tunnel", "chacha20"),
    ("ssh -R default", "ssh", None),
    ("ssh -R aes128-gcm", "ssh", SSH_AES),
    ("agent AES-256-GCM", "tunnel", "aes256"),
]
# The AEAD of each column, for its floor.
COLUMN_AEAD = {"agent AES-GCM": "aes-128-gcm", "agent ChaCha20": "chacha20-poly1305",
               "ssh -R default": "chacha20-poly1305", "ssh -R aes128-gcm": "aes-128-gcm",
               "agent AES-256-GCM": "aes-256-gcm"}
BULK = {"c2d": "cloud->device", "d2c": "device->cloud"}


def report_floor(args, results, floors):
    """The AEAD floor beside each column's bulk rows, and column/floor."""
    for cpu in args.cpus:
        f = floors.get(cpu)
        if not f:
            continue
        print()
        print(f"qemu-arm -cpu {cpu}: OpenSSL's AEAD alone on 16 KiB records (the floor), "
              f"G instructions per GiB")
        for suite in FLOOR_SUITES:
            print(f"  floor {suite:<18} seal {f[suite]['seal'] / 1e9:6.2f}   "
                  f"open {f[suite]['open'] / 1e9:6.2f}")
        print(f"  {'column':<20}{'AEAD':>19}{'c2d G/GiB':>11}{'/open':>7}{'/seal':>7}"
              f"{'d2c G/GiB':>11}{'/seal':>7}")
        for label, _, _ in COLUMNS:
            r = results.get((cpu, label), {})
            if "c2d" not in r or "d2c" not in r:
                continue
            aead = f[COLUMN_AEAD[label]]
            c2d, d2c = (r[k][0] / r[k][1] for k in ("c2d", "d2c"))
            print(f"  {label:<20}{COLUMN_AEAD[label]:>19}{c2d / 1e9:11.2f}"
                  f"{c2d / aead['open']:7.2f}{c2d / aead['seal']:7.2f}"
                  f"{d2c / 1e9:11.2f}{d2c / aead['seal']:7.2f}")
    print()
    print("/open, /seal: the column's instructions per GiB over the floor's; the device opens "
          "the cloud's records (c2d) and seals its own (d2c); ssh's chacha20-poly1305@openssh.com "
          "is set beside the TLS AEAD of the same primitives")
    print(f"floor: the difference of {args.floor_bytes[0]} and {args.floor_bytes[1]} bytes")


def report_profiles(args, profiles):
    for (cpu, label), per_load in profiles.items():
        for key, (functions, calls, units) in per_load.items():
            print()
            print(f"qemu-arm -cpu {cpu}, {label}, {BULK[key]}: top {args.profile} functions")
            tb_symbols.print_functions(functions, units, "GiB", args.profile)
            print(f"  system calls, {BULK[key]}")
            tb_symbols.print_syscalls(calls, units, "GiB")


def report(args, results, ciphers, elapsed):
    rows = [("c2d", "instructions per GiB, cloud->device", 1e9, "G"),
            ("d2c", "instructions per GiB, device->cloud", 1e9, "G"),
            ("http", "instructions per 1,000 HTTP requests", 1e6, "M"),
            ("short", "instructions per short connection", 1e3, "k")]
    for cpu in args.cpus:
        print()
        print(f"qemu-arm -cpu {cpu}")
        labels = [c[0] for c in COLUMNS]
        width = 40
        print(f"{'figure':<{width}}" + "".join(f"{label:>19}" for label in labels) +
              f"{'agent/ssh':>11}{'ChaCha/AES':>11}")
        for key, title, scale, unit in rows:
            if args.bulk_only and key not in BULK:
                continue
            values = []
            for label, _, _ in COLUMNS:
                r = results.get((cpu, label), {}).get(key)
                values.append(r[0] / r[1] if r else None)
            cells = "".join(f"{'n/a' if v is None else f'{v / scale:,.2f} {unit}':>19}"
                            for v in values)
            best_agent = min((v for v in values[:2] if v is not None), default=None)
            ratio = best_agent / values[2] if best_agent and values[2] else None
            own = values[1] / values[0] if values[0] and values[1] else None
            print(f"{title:<{width}}{cells}"
                  f"{'n/a' if ratio is None else f'{ratio:.2f}':>11}"
                  f"{'n/a' if own is None else f'{own:.2f}':>11}")
        for label, _, _ in COLUMNS:
            print(f"  {label}: {ciphers.get((cpu, label), 'not run')}")
    print()
    print("agent/ssh: the agent's cheaper cipher against ssh -R with its default cipher; "
          "ChaCha/AES: the agent with ChaCha20-Poly1305 against itself with AES-GCM")
    print(f"bulk {args.bulk_bytes} bytes each way, {args.http_count} HTTP requests over "
          f"{args.http_connections} connections, {args.short_count} short connections; "
          f"G = 10^9, M = 10^6, k = 10^3 instructions; elapsed {elapsed:.0f} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--harness", required=True, help="the armhf tunnel_harness")
    parser.add_argument("--ssh", required=True, help="the armhf ssh client")
    parser.add_argument("--plugin", required=True, help="insn_count.so")
    parser.add_argument("--tools-dir", required=True)
    parser.add_argument("--qemu", default="qemu-arm")
    parser.add_argument("--cpus", nargs="+", default=["cortex-a7", "max"])
    parser.add_argument("--bulk-bytes", type=int, default=64 << 20)
    parser.add_argument("--http-count", type=int, default=1000)
    parser.add_argument("--http-connections", type=int, default=8)
    parser.add_argument("--http-file-size", type=int, default=1024)
    parser.add_argument("--short-count", type=int, default=1000)
    parser.add_argument("--timeout", type=int, default=900)
    parser.add_argument("--json", help="write the raw results here")
    parser.add_argument("--columns", nargs="+", metavar="LABEL",
                        help="run these columns only: " + ", ".join(c[0] for c in COLUMNS))
    parser.add_argument("--bulk-only", action="store_true",
                        help="the two bulk loads only (no HTTP, no short connections)")
    parser.add_argument("--floor-program", help="aead_floor built for armhf: print the floor")
    parser.add_argument("--floor-bytes", type=int, nargs=2, default=[64 << 20, 256 << 20],
                        metavar=("SMALL", "BIG"))
    parser.add_argument("--floor-only", action="store_true", help="the floor alone")
    parser.add_argument("--profile", type=int, default=0, metavar="TOP",
                        help="profile the bulk loads (tb_profile.so): the top TOP functions "
                             "and the system calls")
    parser.add_argument("--profile-plugin", help="tb_profile.so")
    args = parser.parse_args()
    if args.profile and not args.profile_plugin:
        parser.error("--profile needs --profile-plugin")
    if args.floor_only and not args.floor_program:
        parser.error("--floor-only needs --floor-program")
    columns = [c for c in COLUMNS if not args.columns or c[0] in args.columns]
    if args.columns and len(columns) != len(args.columns):
        parser.error("unknown column among " + ", ".join(args.columns))

    tools = {name: os.path.join(args.tools_dir, name) for name in ("cloud_relay", "load_tool")}
    workdir = tempfile.mkdtemp(prefix="arm-bench-")
    args.workdir = workdir
    started = time.monotonic()
    print(f"work directory {workdir}; {os.cpu_count()} CPUs; load average "
          f"{os.getloadavg()[0]:.2f} at start", flush=True)
    pki = make_pki(os.path.join(workdir, "pki"))
    services = LocalServices(tools, workdir, args.http_file_size)
    results, ciphers, floors, profiles = {}, {}, {}, {}
    try:
        for cpu in args.cpus:
            if args.floor_program:
                print(f"{cpu}: floor", flush=True)
                floors[cpu] = floor(args, cpu)
            for label, kind, choice in ([] if args.floor_only else columns):
                tag = f"{cpu}-{kind}-{choice or 'default'}".replace("@", "-")
                print(f"{cpu}: {label}", flush=True)
                system = None
                try:
                    if kind == "tunnel":
                        system = Tunnel(args, tools, pki, services, cpu, TLS_SUITES[choice],
                                        workdir, tag)
                    else:
                        system = Ssh(args, services, cpu, choice, workdir, tag)
                    ciphers[(cpu, label)] = system.cipher
                    results[(cpu, label)], profile = measure(args, tools, system)
                    if profile:
                        profiles[(cpu, label)] = profile
                except Exception as exc:    # keep the other columns
                    print(f"  FAILED: {exc}", flush=True)
                    ciphers[(cpu, label)] = f"failed: {str(exc)[:200]}"
                finally:
                    if system is not None:
                        system.stop()
    finally:
        services.stop()
    if not args.floor_only:
        report(args, results, ciphers, time.monotonic() - started)
    if floors:
        report_floor(args, results, floors)
    if profiles:
        report_profiles(args, profiles)
    print(f"load average at the end {os.getloadavg()[0]:.2f}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({f"{cpu} {label}": v for (cpu, label), v in results.items()}, f, indent=1)
    shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
