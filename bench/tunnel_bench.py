#!/usr/bin/python3
"""Tunnel (TLS WebSocket) against OpenSSH remote forwarding, on loopback.

Both systems carry the same traffic between the same two ends:

  load_tool client -> cloud side public port -> device side -> local service
                      (cloud_relay | sshd)      (tunnel_harness | ssh -R)

and the figures are taken from the device-side process: the in-process tunnel
client driven by tunnel_harness, or the ssh client. Prints a table of figures,
never judges them. Every wait is bounded; every process started here is
stopped by its pid.

Run through bench/run.sh, which installs the packages, builds the harness and
the two helper programs, and passes its arguments on.
"""

import argparse
import base64
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "peer"))

from pki import make_pki  # noqa: E402

GIB = 1 << 30
CLK_TCK = os.sysconf("SC_CLK_TCK")
START_TIMEOUT = 20.0

# --- processes ----------------------------------------------------------------


# The open-file limit of the device side's processes (soft; 0 keeps what the
# bench inherits). The tunnel's event loop sizes its descriptor tables by
# it, so it is set as a device has it: 1024 is the soft limit a systemd
# service or a login session gets by default, and the camera's.
DEVICE_NOFILE = 1024


def set_soft_nofile(limit):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY:
        limit = min(limit, hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))


class Proc:
    """A child in its own session, its output in a file; lines matching a
    pattern can be waited for. Standard input stays a pipe: closing it is how
    the helpers and the harness are told to leave."""

    def __init__(self, name, argv, workdir, env=None, stdin=True, device=False):
        self.name = name
        self.log_path = os.path.join(workdir, f"{name}.log")
        self._log = open(self.log_path, "wb")
        full_env = dict(os.environ)
        full_env.update(env or {})
        limit = DEVICE_NOFILE if device else 0
        self.proc = subprocess.Popen(
            argv, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
            stdout=self._log, stderr=subprocess.STDOUT, env=full_env,
            start_new_session=True,
            preexec_fn=(lambda: set_soft_nofile(limit)) if limit else None)
        self.pid = self.proc.pid

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def tail(self, n=8):
        return self.text().splitlines()[-n:]

    def wait_line(self, pattern, timeout=START_TIMEOUT):
        deadline = time.monotonic() + timeout
        regex = re.compile(pattern, re.M)
        while True:
            m = regex.search(self.text())
            if m:
                return m
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.name} exited ({self.proc.returncode}): "
                                   f"{self.tail()}")
            if time.monotonic() > deadline:
                raise RuntimeError(f"{self.name}: no line /{pattern}/ within "
                                   f"{timeout}s: {self.tail()}")
            time.sleep(0.02)

    def alive(self):
        return self.proc.poll() is None

    def stop(self, say=None, timeout=5.0):
        if self.proc.poll() is None:
            try:
                if say is not None:
                    self.proc.stdin.write(say)
                self.proc.stdin.close()
            except (BrokenPipeError, AttributeError, OSError):
                pass
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGTERM)
                try:
                    self.proc.wait(timeout)
                except subprocess.TimeoutExpired:
                    os.kill(self.pid, signal.SIGKILL)
                    self.proc.wait(timeout)
        self._log.close()


def cpu_seconds(pids, kernel_only=False):
    """user + system CPU seconds of the processes (all their threads), or
    with kernel_only their system (kernel) CPU seconds alone."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[12]) + (0 if kernel_only else int(fields[11]))
        except (FileNotFoundError, ProcessLookupError, IndexError):
            pass
    return total / CLK_TCK


def thread_cpu_seconds(pid, leave_out_main):
    """user + system CPU seconds of the process's threads; with
    leave_out_main, of all but its main thread."""
    total = 0
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return 0.0
    for tid in tids:
        if leave_out_main and int(tid) == pid:
            continue
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (FileNotFoundError, ProcessLookupError, IndexError):
            pass
    return total / CLK_TCK


def memory_kib(pid):
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0])
    return values


def descendants(pid):
    """pid and every process below it, read from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (FileNotFoundError, ProcessLookupError, IndexError):
                pass
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def thread_states(pid):
    """(thread id, state, CPU seconds) of every thread: stall evidence."""
    out = []
    for tid in sorted(os.listdir(f"/proc/{pid}/task")):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            out.append((int(tid), fields[0],
                        (int(fields[11]) + int(fields[12])) / CLK_TCK))
        except FileNotFoundError:
            pass
    return out


def busy_thread_stacks(pid, samples=3):
    """Top frames of every running thread, sampled a few times with gdb when
    it is installed: where a spinning thread spins."""
    if not shutil.which("gdb"):
        return None
    busy = {tid for tid, state, _ in thread_states(pid) if state == "R"}
    stacks = []
    for _ in range(samples):
        try:
            out = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex",
                                  "thread apply all bt 6"], capture_output=True,
                                 text=True, timeout=30).stdout
        except subprocess.TimeoutExpired:
            break
        current = None
        frames = []
        for line in out.splitlines():
            m = re.match(r"Thread \d+ .*\(LWP (\d+)\)", line)
            if m:
                current = int(m.group(1))
            elif current in busy and line.startswith("#"):
                frames.append(re.sub(r"\s+", " ", line)[:110])
        stacks.append(frames)
    return stacks


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_accepting(port, timeout=START_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing accepts on port {port} after {timeout}s")


class Scraper:
    """A metrics scraper: GET /metrics from the device side every `interval`
    seconds, as a Prometheus server would, until stopped."""

    def __init__(self, port, interval):
        self.port = port
        self.interval = interval
        self.scrapes = 0
        self.failures = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True, name="scraper")
        self._thread.start()

    def _run(self):
        while not self._stop.wait(self.interval):
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                    answer = b""
                    while chunk := s.recv(65536):
                        answer += chunk
                if answer.startswith(b"HTTP/1.1 200") and b"pontra_agent_build_info" in answer:
                    self.scrapes += 1
                else:
                    self.failures += 1
            except OSError:
                self.failures += 1

    def stop(self):
        self._stop.set()
        self._thread.join(10)


# --- the two systems ------------------------------------------------------------


class System:
    """One way to reach the local services from the cloud side."""
    label = ""
    device = None           # Proc of the device-side process

    def device_pid(self):
        return self.device.pid

    def cloud_pids(self):
        raise NotImplementedError

    def stop(self):
        raise NotImplementedError


class TunnelSystem(System):
    label = "tunnel (TLS)"

    def __init__(self, tools, harness, pki, svc_port, http_port, workdir,
                 ciphersuite, generation, relay_args=(), metrics_interval=None):
        self.workdir = workdir
        self.scraper = None
        tag = f"-{generation}" if generation else ""
        metrics = []
        if metrics_interval:
            metrics_port = free_port()
            metrics = ["--metrics", f"127.0.0.1:{metrics_port}"]
        argv = [tools["cloud_relay"], "--cert", pki.server_cert, "--key",
                pki.server_key, "--public", "0:0", "--public", "0:1"]
        if ciphersuite:
            argv += ["--ciphersuites", ciphersuite]
        argv += list(relay_args)
        self.relay = Proc(f"cloud_relay{tag}", argv, workdir)
        m = self.relay.wait_line(r"^READY ws_port=(\d+) public=(\d+):0,(\d+):1")
        self.ws_port = ws_port = int(m.group(1))
        self.svc_port, self.http_port = int(m.group(2)), int(m.group(3))
        # Any token will do: the run begins at the WebSocket and the relay
        # only checks that one is presented.
        token = base64.b64encode(json.dumps(
            {"camid": 1, "cmngrid": 2, "pontra": "localhost"}).encode()).decode()
        self.device = Proc(
            f"tunnel_harness{tag}",
            [harness, "--port", str(ws_port), "--token", token,
             "--ws-endpoint", "localhost", "/device-ws",
             "--forward", f"svc:tcp:127.0.0.1:{svc_port}",
             "--forward", f"http:tcp:127.0.0.1:{http_port}", *metrics],
            workdir, env={"SSL_CERT_FILE": pki.ca_bundle,
                          "SSL_CERT_DIR": pki.trust_dir}, device=True)
        m = self.relay.wait_line(r"^SESSION .*cipher=(\S+) version=(\S+)")
        self.cipher = f"{m.group(2)} {m.group(1)}"
        if metrics_interval:
            wait_accepting(metrics_port)
            self.scraper = Scraper(metrics_port, metrics_interval)

    def cloud_pids(self):
        return [self.relay.pid]

    def stop(self):
        if self.scraper:
            self.scraper.stop()
        self.device.stop(say=b"exit\n")
        self.relay.stop()
        m = re.search(r"^STATS (.*)$", self.relay.text(), re.M)
        return m.group(1) if m else None

    def complaints(self):
        """The device's warning and error lines."""
        return [line for line in self.device.text().splitlines()
                if re.search(r"\] +(warning|error|critical) ", line)]


class SshSystem(System):
    label = "ssh -R"

    def __init__(self, svc_port, http_port, workdir, cipher):
        self.workdir = d = os.path.join(workdir, "ssh")
        os.makedirs(d, exist_ok=True)
        for name in ("host_key", "user_key"):
            path = os.path.join(d, name)
            if not os.path.exists(path):
                subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "",
                                "-C", f"bench-{name}", "-f", path],
                               check=True, timeout=30)
        shutil.copy(os.path.join(d, "user_key.pub"),
                    os.path.join(d, "authorized_keys"))
        # sshd refuses to start without its privilege separation directory.
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.ssh_port = ssh_port = free_port()
        config = os.path.join(d, "sshd_config")
        with open(config, "w") as f:
            f.write(f"""Port {ssh_port}
ListenAddress 127.0.0.1
HostKey {d}/host_key
AuthorizedKeysFile {d}/authorized_keys
PidFile {d}/sshd.pid
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
AllowTcpForwarding remote
GatewayPorts no
X11Forwarding no
PrintMotd no
ClientAliveInterval 0
MaxStartups 100
LogLevel ERROR
""")
        self.sshd = Proc("sshd", ["/usr/sbin/sshd", "-D", "-e", "-f", config], d)
        wait_accepting(ssh_port)
        self.svc_port, self.http_port = free_port(), free_port()
        self.device = Proc("ssh", [
            "ssh", "-F", "/dev/null", "-N", "-T",
            "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null", "-o", "ExitOnForwardFailure=yes",
            "-o", "IdentitiesOnly=yes", "-o", "LogLevel=ERROR",
            "-i", os.path.join(d, "user_key"), "-p", str(ssh_port),
            # None: ssh's own default.
            *(["-c", cipher] if cipher else []),
            "-R", f"127.0.0.1:{self.svc_port}:127.0.0.1:{svc_port}",
            "-R", f"127.0.0.1:{self.http_port}:127.0.0.1:{http_port}",
            "root@127.0.0.1"], d, device=True)
        wait_accepting(self.svc_port)
        wait_accepting(self.http_port)
        self.cipher = cipher

    def cloud_pids(self):
        # The per-connection sshd processes below the listener do the work.
        return descendants(self.sshd.pid)

    def stop(self):
        self.device.stop()
        self.sshd.stop()
        return None


# --- local services ---------------------------------------------------------------


class LocalServices:
    def __init__(self, tools, workdir, http_file_size):
        self.service = Proc("local_service", [tools["load_tool"], "serve", "0"],
                            workdir)
        self.svc_port = int(self.service.wait_line(r"^READY port=(\d+)").group(1))
        www = os.path.join(workdir, "www")
        os.makedirs(www, exist_ok=True)
        with open(os.path.join(www, "index.html"), "wb") as f:
            f.write((b"<!doctype html><title>bench</title>\n" +
                     b"x" * http_file_size)[:http_file_size])
        self.http_port = free_port()
        conf = os.path.join(workdir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""daemon off;
master_process on;
worker_processes 1;
user root;
pid {workdir}/nginx.pid;
error_log {workdir}/nginx_error.log error;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    keepalive_requests 1000000;
    keepalive_timeout 65;
    server {{
        listen 127.0.0.1:{self.http_port};
        root {www};
        location / {{ }}
    }}
}}
""")
        self.nginx = Proc("nginx", ["nginx", "-e", f"{workdir}/nginx_error.log",
                                    "-p", workdir, "-c", conf], workdir)
        wait_accepting(self.http_port)

    def stop(self):
        self.nginx.stop()
        if self.nginx.alive():
            os.kill(self.nginx.pid, signal.SIGQUIT)
        self.service.stop()


# --- measurements -------------------------------------------------------------------


class Bench:
    def __init__(self, args, tools, harness, workdir):
        self.args = args
        self.tools = tools
        self.harness = harness
        self.workdir = workdir
        self.faults = []
        self.complaints = []    # warning and error lines of stopped tunnels
        self.generation = 0
        self.services = None
        self.systems = {}

    def start(self):
        self.pki = make_pki(os.path.join(self.workdir, "pki"))
        self.services = LocalServices(self.tools, self.workdir,
                                      self.args.http_file_size)
        self.start_tunnel()
        self.start_ssh()

    def start_tunnel(self, key="tunnel", coalesce=None):
        if coalesce is None:
            coalesce = self.args.relay_coalesce
        relay_args = self.args.relay_args.split()
        if not coalesce:
            relay_args.append("--record-per-frame")
        self.systems[key] = TunnelSystem(
            self.tools, self.harness, self.pki, self.services.svc_port,
            self.services.http_port, self.workdir, self.args.tls_ciphersuite,
            self.generation, relay_args, self.args.metrics if key == "tunnel" else None)
        self.generation += 1

    def start_ssh(self):
        self.systems["ssh"] = SshSystem(self.services.svc_port,
                                        self.services.http_port, self.workdir,
                                        self.args.ssh_cipher)

    def stop(self):
        for system in self.systems.values():
            try:
                system.stop()
                if isinstance(system, TunnelSystem):
                    self.complaints += system.complaints()
            except Exception as exc:    # keep stopping the rest
                print(f"stopping {system.label}: {exc}", file=sys.stderr)
        self.systems = {}
        if self.services:
            self.services.stop()
            self.services = None

    def note_fault(self, key, what, detail, restart=True):
        """A fault of the device side: recorded with its evidence and
        followed by a fresh system, so later figures can still be taken."""
        system = self.systems[key]
        evidence = {"figure": what, "detail": detail}
        if system.device.alive():
            pid = system.device_pid()
            before = cpu_seconds([pid])
            time.sleep(1.0)
            evidence["device_cpu_share_over_1s"] = round(
                cpu_seconds([pid]) - before, 2)
            evidence["device_threads"] = thread_states(pid)
            evidence["busy_thread_stacks"] = busy_thread_stacks(pid)
        else:
            evidence["device_exit"] = system.device.proc.returncode
        evidence["device_log_tail"] = system.device.tail(6)
        if isinstance(system, TunnelSystem):
            evidence["relay_log_tail"] = system.relay.tail(3)
        self.faults.append((system.label, evidence))
        print(f"  FAULT {system.label} during {what}: {detail}", flush=True)
        if isinstance(system, TunnelSystem):
            evidence["relay_stats"] = system.stop()
            self.complaints += system.complaints()
            del self.systems[key]
            if restart:
                self.start_tunnel(key)
        else:
            system.stop()
            del self.systems[key]
            if restart:
                self.start_ssh()

    def client(self, key, argv, what, timeout, restart=True):
        """Runs one load_tool client against a system; returns its JSON result
        with the CPU seconds of both sides, or None after a fault."""
        system = self.systems[key]
        dev, cloud = [system.device_pid()], system.cloud_pids()
        env = dict(os.environ, LOAD_TOOL_TIMEOUT=str(self.args.stall_seconds))
        dev0, cloud0, t0 = cpu_seconds(dev), cpu_seconds(cloud), time.monotonic()
        kernel0 = cpu_seconds(dev, kernel_only=True)
        try:
            proc = subprocess.run([self.tools["load_tool"], *argv], env=env,
                                  capture_output=True, text=True,
                                  timeout=timeout)
            out = proc.stdout.strip().splitlines()
            result = json.loads(out[-1]) if out else {"ok": False}
        except subprocess.TimeoutExpired:
            result = {"ok": False, "error": f"no result within {timeout}s"}
        wall = time.monotonic() - t0
        result["device_cpu"] = cpu_seconds(dev) - dev0
        result["device_kernel_cpu"] = cpu_seconds(dev, kernel_only=True) - kernel0
        result["cloud_cpu"] = cpu_seconds(cloud) - cloud0
        result["wall"] = wall
        if not result.get("ok"):
            self.note_fault(key, what, {k: v for k, v in result.items()
                                        if k not in ("device_cpu", "device_kernel_cpu",
                                                     "cloud_cpu")},
                            restart)
            return None
        return result

    # the figures

    def memory(self, key):
        return memory_kib(self.systems[key].device_pid())

    def hold(self, key, count):
        """RSS of the device side while `count` echo connections are held."""
        system = self.systems[key]
        proc = subprocess.Popen(
            [self.tools["load_tool"], "hold", "127.0.0.1", str(system.svc_port),
             str(count)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            text=True, env=dict(os.environ,
                                LOAD_TOOL_TIMEOUT=str(self.args.stall_seconds)))
        line = [None]

        def read_first():
            line[0] = proc.stdout.readline()
        reader = threading.Thread(target=read_first, daemon=True)
        reader.start()
        reader.join(self.args.stall_seconds + 30)
        mem = None
        if line[0] and line[0].startswith("HELD"):
            mem = memory_kib(system.device_pid())
        try:
            # communicate() closes standard input: the tool lets go then.
            rest = proc.communicate(timeout=self.args.stall_seconds + 10)[0]
        except subprocess.TimeoutExpired:
            proc.kill()
            rest = proc.communicate()[0]
        m = re.search(r"echoed=(\d+)", line[0] or "")
        echoed = int(m.group(1)) if m else 0
        if echoed != count:
            self.note_fault(key, f"{count} concurrent connections",
                            {"first_line": line[0], "rest": rest})
            return None
        return mem

    def run(self):
        a = self.args
        order = ("tunnel", "ssh")
        r = {k: {} for k in order}
        for k in order:
            r[k]["cipher"] = self.systems[k].cipher

        print("idle memory", flush=True)
        for k in order:
            r[k]["idle"] = self.memory(k)

        print(f"idle CPU over {a.idle_seconds} s", flush=True)
        for k in order:
            # The harness's main thread polls its standard input every 20 ms:
            # its cost is the harness's, not the agent's, and is left out.
            pid = self.systems[k].device_pid()
            leave_out = k == "tunnel"
            before = thread_cpu_seconds(pid, leave_out)
            time.sleep(a.idle_seconds)
            r[k]["idle_cpu_ms_per_min"] = \
                (thread_cpu_seconds(pid, leave_out) - before) * 1000 * 60 / a.idle_seconds

        print(f"{a.conns} concurrent connections", flush=True)
        for k in order:
            r[k]["held"] = self.hold(k, a.conns)

        print(f"round trips: {a.rtt_count} x 64 bytes", flush=True)
        for k in order:
            runs = [self.client(k, ["rtt", "127.0.0.1", str(self.systems[k].svc_port),
                                    str(a.rtt_count), "64"], "round trips", 120)
                    for _ in range(a.repeat)]
            r[k]["rtt"] = [x for x in runs if x]

        print(f"short connections: {a.short_count}", flush=True)
        for k in order:
            runs = [self.client(k, ["short", "127.0.0.1", str(self.systems[k].svc_port),
                                    str(a.short_count)], "short connections", 300)
                    for _ in range(a.repeat)]
            r[k]["short"] = [x for x in runs if x]

        print(f"HTTP: wrk -t1 -c{a.wrk_connections} -d{a.wrk_seconds}s", flush=True)
        for k in order:
            r[k]["http"] = self.wrk(k)

        for direction in ("c2d", "d2c"):
            print(f"bulk {direction}: {a.bulk_bytes} bytes x {a.repeat}", flush=True)
            for k in order:
                runs = []
                for _ in range(a.repeat):
                    x = self.client(k, [direction, "127.0.0.1",
                                        str(self.systems[k].svc_port),
                                        str(a.bulk_bytes)],
                                    f"bulk {direction}", 600)
                    if x:
                        runs.append(x)
                        print(f"  {self.systems[k].label}: "
                              f"{a.bulk_bytes / x['seconds'] / 1e6:.0f} MB/s", flush=True)
                r[k][direction] = runs

        for k in order:
            r[k]["end"] = self.memory(k)
        if a.rest_seconds:
            # The tunnel gives a transfer's memory back once 10 to 20 s have
            # passed without a byte carried.
            print(f"both at rest for {a.rest_seconds} s", flush=True)
            time.sleep(a.rest_seconds)
            for k in order:
                r[k]["rested"] = self.memory(k)
        scraper = self.systems["tunnel"].scraper
        if scraper:
            r["scrapes"] = (scraper.scrapes, scraper.failures)

        if a.stall_probe:
            r["probe"] = self.stall_probe(a.stall_probe)
        return r

    def stall_probe(self, nbytes):
        """Cloud to device through a relay that packs as many frames into
        each TLS record as its output holds, as a buffered server does."""
        print(f"stall probe: {nbytes} bytes cloud->device, several frames per TLS record",
              flush=True)
        self.start_tunnel("probe", coalesce=True)
        system = self.systems["probe"]
        x = self.client("probe", ["c2d", "127.0.0.1", str(system.svc_port), str(nbytes)],
                        "stall probe (cloud->device, frames coalesced)", 300,
                        restart=False)
        if x is None:
            return {"stalled": True}
        system.stop()
        self.complaints += system.complaints()
        del self.systems["probe"]
        return {"stalled": False, "mb_s": nbytes / x["seconds"] / 1e6}

    def wrk(self, key):
        system = self.systems[key]
        a = self.args
        dev, cloud = [system.device_pid()], system.cloud_pids()
        dev0, cloud0 = cpu_seconds(dev), cpu_seconds(cloud)
        try:
            proc = subprocess.run(
                ["wrk", "-t1", f"-c{a.wrk_connections}", f"-d{a.wrk_seconds}s",
                 f"http://127.0.0.1:{system.http_port}/index.html"],
                capture_output=True, text=True, timeout=a.wrk_seconds + 60)
            out = proc.stdout
        except subprocess.TimeoutExpired:
            out = ""
        m = re.search(r"Requests/sec:\s+([\d.]+)", out)
        total = re.search(r"(\d+) requests in", out)
        errors = re.search(r"Socket errors:.*", out)
        non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        result = {"rps": float(m.group(1)) if m else None,
                  "requests": int(total.group(1)) if total else None,
                  "errors": errors.group(0) if errors else None,
                  "non2xx": int(non2xx.group(1)) if non2xx else 0,
                  "device_cpu": cpu_seconds(dev) - dev0,
                  "cloud_cpu": cpu_seconds(cloud) - cloud0}
        if result["rps"] is None:
            self.note_fault(key, "HTTP", out[-500:])
        return result


# --- the Python peer, for comparison ------------------------------------------------


def python_peer_check(args, tools, harness, workdir, nbytes):
    """The same agent against the Python test peer: if the agent goes faster
    with the C relay, the Python peer would have been the bottleneck."""
    from cloud_peer import CloudPeer, make_token
    pki = make_pki(os.path.join(workdir, "pki-py"))
    svc = Proc("py_local_service", [tools["load_tool"], "serve", "0"], workdir)
    svc_port = int(svc.wait_line(r"^READY port=(\d+)").group(1))
    peer = CloudPeer(pki.server_cert, pki.server_key).start()
    token = make_token()
    device = Proc("py_tunnel_harness",
                  [harness, "--port", str(peer.port), "--token", token,
                   "--ws-endpoint", "localhost", "/device-ws",
                   "--forward", f"svc:tcp:127.0.0.1:{svc_port}"],
                  workdir, env={"SSL_CERT_FILE": pki.ca_bundle,
                                "SSL_CERT_DIR": pki.trust_dir}, device=True)
    out = {}
    # A floor of 2 MB/s: slower than that counts as stalled.
    timeout = args.stall_seconds + nbytes / 2e6
    try:
        session = peer.wait_session(START_TIMEOUT)
        session.keep_messages = False
        session.hello(START_TIMEOUT)
        for direction, client_id in (("d2c", 2), ("c2d", 1)):
            client = session.client(client_id)
            p0, d0, t0 = time.process_time(), cpu_seconds([device.pid]), time.monotonic()
            try:
                client.open(0)
                if direction == "c2d":
                    header = b"S" + nbytes.to_bytes(8, "little")
                    client.send(header)
                    # Zeros, not load_tool's pattern: the sink then answers
                    # 'X' (mismatch) once it has them all, which is enough
                    # to time the transfer.
                    chunk = 4093
                    block = bytes(chunk * 256)
                    sent = 0
                    while sent < nbytes:
                        n = min(len(block), nbytes - sent)
                        client.send(block[:n], chunk=chunk)
                        sent += n
                    client.wait_bytes(9, timeout=timeout)
                else:
                    client.send(b"R" + nbytes.to_bytes(8, "little"))
                    client.wait_bytes(nbytes, timeout=timeout)
                seconds = time.monotonic() - t0
                out[direction] = {
                    "mb_s": nbytes / seconds / 1e6,
                    "peer_cpu_share": (time.process_time() - p0) / seconds,
                    "device_cpu_share": (cpu_seconds([device.pid]) - d0) / seconds}
            except AssertionError as exc:
                out[direction] = {"error": str(exc)[:200],
                                  "device_threads": thread_states(device.pid)}
            client.close()
    finally:
        device.stop(say=b"exit\n")
        peer.stop()
        svc.stop()
    return out


# --- report -------------------------------------------------------------------------


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(value, digits=1):
    if value is None:
        return "n/a"
    if isinstance(value, str):
        return value
    return f"{value:,.{digits}f}"


def report(args, r, faults, complaints, elapsed, peer_check):
    rows = []
    systems = ("tunnel", "ssh")

    def row(name, t, s, digits=1):
        ratio = t / s if t is not None and s else None
        rows.append((name, fmt(t, digits), fmt(s, digits),
                     "n/a" if ratio is None else f"{ratio:.2f}"))

    def per_run(k, figure, fn):
        return median([fn(x) for x in r[k][figure]])

    for direction, title in (("c2d", "cloud->device"), ("d2c", "device->cloud")):
        v = {k: (per_run(k, direction, lambda x: x["bytes"] / x["seconds"] / 1e6),
                 per_run(k, direction, lambda x: x["device_cpu"] / (x["bytes"] / GIB)),
                 per_run(k, direction, lambda x: x["device_cpu"] / x["wall"]),
                 per_run(k, direction, lambda x: x["cloud_cpu"] / x["wall"]),
                 per_run(k, direction, lambda x: x["device_kernel_cpu"] / (x["bytes"] / GIB)))
             for k in systems}
        row(f"bulk {title}, MB/s", v["tunnel"][0], v["ssh"][0])
        row("  device CPU s per GiB carried", v["tunnel"][1], v["ssh"][1], 2)
        row("    of which in the kernel", v["tunnel"][4], v["ssh"][4], 2)
        row("  device process CPU share (1.0 = one core)", v["tunnel"][2], v["ssh"][2], 2)
        row("  cloud side CPU share", v["tunnel"][3], v["ssh"][3], 2)

    def mem(k, when, field):
        m = r[k].get(when)
        return m[field] / 1024 if m else None
    for when, title in (("idle", "idle"), ("held", f"with {args.conns} conns held")):
        row(f"device VmRSS {title}, MiB", mem("tunnel", when, "VmRSS"), mem("ssh", when, "VmRSS"))
        row(f"device VmHWM {title}, MiB", mem("tunnel", when, "VmHWM"), mem("ssh", when, "VmHWM"))
    row("device VmHWM at the end of the run, MiB", mem("tunnel", "end", "VmHWM"),
        mem("ssh", "end", "VmHWM"))
    if args.rest_seconds:
        row(f"device VmRSS {args.rest_seconds} s after the run, MiB", mem("tunnel", "rested", "VmRSS"),
            mem("ssh", "rested", "VmRSS"))
    row("device CPU idle with its tunnel up, ms per minute (harness loop left out)", r["tunnel"].get("idle_cpu_ms_per_min"),
        r["ssh"].get("idle_cpu_ms_per_min"), 0)
    for p in ("p50", "p99"):
        row(f"round trip 64 B {p}, us", per_run("tunnel", "rtt", lambda x: x[f"{p}_us"]),
            per_run("ssh", "rtt", lambda x: x[f"{p}_us"]))
    row(f"HTTP req/s (wrk -t1 -c{args.wrk_connections}, {args.wrk_seconds} s)",
        r["tunnel"]["http"]["rps"], r["ssh"]["http"]["rps"], 0)

    def cpu_per_1000_requests(k):
        h = r[k]["http"]
        if not h.get("rps") or not h.get("requests"):
            return None
        return h["device_cpu"] / h["requests"] * 1000 * 1000

    row("  device CPU ms per 1000 HTTP requests", cpu_per_1000_requests("tunnel"),
        cpu_per_1000_requests("ssh"), 1)
    row(f"{args.short_count} short connections, total s",
        per_run("tunnel", "short", lambda x: x["seconds"]),
        per_run("ssh", "short", lambda x: x["seconds"]), 3)
    row("  one short connection p50, ms", per_run("tunnel", "short", lambda x: x["p50_ms"]),
        per_run("ssh", "short", lambda x: x["p50_ms"]), 3)

    width = max(len(x[0]) for x in rows)
    print()
    print(f"{'figure':<{width}}  {'tunnel (TLS)':>13}  {'ssh -R':>13}  {'tunnel/ssh':>10}")
    print("-" * (width + 42))
    for name, t, s, ratio in rows:
        print(f"{name:<{width}}  {t:>13}  {s:>13}  {ratio:>10}")
    print()
    print(f"ciphers: tunnel {r['tunnel']['cipher']}; ssh {r['ssh']['cipher']}")
    if args.metrics:
        scrapes, failures = r.get("scrapes", (0, 0))
        print(f"tunnel metrics endpoint on, scraped every {args.metrics:g} s: {scrapes} scrapes, "
              f"{failures} failed")
    else:
        print("tunnel metrics endpoint off")
    print(f"relay TLS records: {'several frames each' if args.relay_coalesce else 'one WebSocket frame each'}"
          f"{'; relay options: ' + args.relay_args if args.relay_args else ''}")
    print(f"bulk {args.bulk_bytes} bytes each way; MB = 10^6 bytes; medians of {args.repeat} "
          f"run(s) (wrk and memory once); elapsed {elapsed:.0f} s")
    for k in systems:
        h = r[k]["http"]
        if h.get("errors") or h.get("non2xx"):
            print(f"wrk through {k}: {h.get('errors') or ''} non-2xx={h.get('non2xx')}")
    probe = r.get("probe")
    if probe:
        print("stall probe (cloud->device, relay packing several frames per TLS record): " +
              ("STALLED, see FAULTS" if probe["stalled"] else f"no stall, {probe['mb_s']:.0f} MB/s"))
    if peer_check:
        print("same agent against the Python test peer (tests/peer/cloud_peer.py), "
              f"{args.python_peer_check} bytes:")
        for direction, v in peer_check.items():
            if "mb_s" in v:
                print(f"  {direction}: {v['mb_s']:.0f} MB/s; CPU share: Python peer process "
                      f"{v['peer_cpu_share']:.2f}, device {v['device_cpu_share']:.2f}")
            else:
                print(f"  {direction}: {v}")
    if complaints:
        print(f"device warnings and errors logged by the tunnel: {len(complaints)}, e.g.")
        for line in complaints[:3]:
            print(f"  {line}")
    if faults:
        print()
        print("FAULTS (device side):")
        for label, evidence in faults:
            print(f"  {label}: {json.dumps(evidence, default=str)}")


def idle_only(args, tools, harness, workdir):
    """Both systems up and idle: VmRSS and VmHWM of each device side, and
    where each one's resident memory goes."""
    import rss_idle
    bench = Bench(args, tools, harness, workdir)
    try:
        bench.start()
        # Let both settle: the tunnel's hello and the first log flush.
        time.sleep(2.0)
        memory, breakdown = {}, {}
        for k in ("tunnel", "ssh"):
            pid = bench.systems[k].device_pid()
            memory[k] = bench.memory(k)
            breakdown[k] = (pid, rss_idle.group_mappings(pid, rss_idle.read_smaps(pid)))
        for k, (pid, groups) in breakdown.items():
            print(f"\n{bench.systems[k].label}:")
            rss_idle.print_table(pid, groups, 25)
    finally:
        bench.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    print()
    print(f"device open-file limit {DEVICE_NOFILE or resource.getrlimit(resource.RLIMIT_NOFILE)[0]}")
    for field in ("VmRSS", "VmHWM"):
        t, s = memory["tunnel"][field] / 1024, memory["ssh"][field] / 1024
        print(f"device {field} idle, MiB: tunnel {t:.1f}, ssh -R {s:.1f}, tunnel/ssh {t / s:.2f}")


def main():
    global DEVICE_NOFILE
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--tools-dir", required=True,
                        help="where run.sh put cloud_relay and load_tool")
    parser.add_argument("--quick", action="store_true",
                        help="smaller sizes: a run of about a minute")
    parser.add_argument("--bulk-bytes", type=int)
    parser.add_argument("--repeat", type=int)
    parser.add_argument("--rtt-count", type=int)
    parser.add_argument("--short-count", type=int)
    parser.add_argument("--conns", type=int, default=200)
    parser.add_argument("--device-nofile", type=int, default=DEVICE_NOFILE,
                        help="soft open-file limit of the device side's processes "
                             "(default %(default)s, as a device has it; 0 keeps the bench's own)")
    parser.add_argument("--wrk-seconds", type=int)
    parser.add_argument("--wrk-connections", type=int, default=32)
    parser.add_argument("--http-file-size", type=int, default=1024)
    parser.add_argument("--stall-seconds", type=int, default=10,
                        help="a transfer making no progress this long is a fault")
    parser.add_argument("--tls-ciphersuite", default="TLS_AES_128_GCM_SHA256",
                        help="the relay's TLS 1.3 choice ('' leaves it to OpenSSL)")
    parser.add_argument("--ssh-cipher", default="aes128-gcm@openssh.com")
    parser.add_argument("--relay-args", default="",
                        help="more options for cloud_relay, e.g. '--max-message 1024'")
    parser.add_argument("--relay-coalesce", action="store_true",
                        help="let the relay pack several frames into one TLS record "
                             "for every figure (by default it writes one frame per record)")
    parser.add_argument("--stall-probe", type=int, metavar="BYTES",
                        help="cloud->device bytes through a coalescing relay at the "
                             "end, to see whether the device side stalls (0: skip)")
    parser.add_argument("--python-peer-check", type=int, metavar="BYTES",
                        help="also carry BYTES each way through the Python test peer "
                             "(0: skip)")
    parser.add_argument("--metrics", type=float, metavar="SECONDS",
                        help="run the tunnel with its readiness and metrics endpoint on, "
                             "scraped every SECONDS during the whole run")
    parser.add_argument("--rest-seconds", type=int,
                        help="after the bulk rows, wait this long and read VmRSS again "
                             "(30 by default, 0 with --quick: none)")
    parser.add_argument("--idle-seconds", type=int,
                        help="how long idle CPU is measured (default 20, quick 5)")
    parser.add_argument("--json", help="write the raw results here")
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    parser.add_argument("--idle-only", action="store_true",
                        help="bring both systems up, print their idle memory with a "
                             "breakdown per mapping (rss_idle.py), and stop")
    args = parser.parse_args()
    DEVICE_NOFILE = args.device_nofile
    if DEVICE_NOFILE and DEVICE_NOFILE < args.conns + 64:
        DEVICE_NOFILE = args.conns + 64
        print(f"device open-file limit raised to {DEVICE_NOFILE} for {args.conns} connections")
    defaults = dict(bulk_bytes=GIB, repeat=3, rtt_count=5000, short_count=1000,
                    wrk_seconds=10, stall_probe=64 << 20, python_peer_check=128 << 20,
                    idle_seconds=20, rest_seconds=30)
    if args.quick:
        defaults = dict(bulk_bytes=64 << 20, repeat=1, rtt_count=1000,
                        short_count=200, wrk_seconds=3, stall_probe=32 << 20,
                        python_peer_check=32 << 20, idle_seconds=5, rest_seconds=0)
    for key, value in defaults.items():
        if getattr(args, key) is None:
            setattr(args, key, value)

    tools = {name: os.path.join(args.tools_dir, name)
             for name in ("cloud_relay", "load_tool")}
    harness = os.path.join(args.build_dir, "tests", "tunnel_harness")
    workdir = tempfile.mkdtemp(prefix="tunnel-bench-")
    started = time.monotonic()
    if args.idle_only:
        idle_only(args, tools, harness, workdir)
        return
    print(f"work directory {workdir}; {os.cpu_count()} CPUs; load average "
          f"{os.getloadavg()[0]:.2f} at start; device open-file limit "
          f"{DEVICE_NOFILE or resource.getrlimit(resource.RLIMIT_NOFILE)[0]}", flush=True)
    peer_check = None
    bench = None
    try:
        bench = Bench(args, tools, harness, workdir)
        bench.start()
        results = bench.run()
        faults = bench.faults
        bench.stop()
        complaints = bench.complaints
        bench = None
        if args.python_peer_check:
            print(f"Python peer check: {args.python_peer_check} bytes each way", flush=True)
            peer_check = python_peer_check(args, tools, harness, workdir,
                                           args.python_peer_check)
    finally:
        if bench is not None:
            bench.stop()
    report(args, results, faults, complaints, time.monotonic() - started, peer_check)
    print(f"load average at the end {os.getloadavg()[0]:.2f}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"results": results, "faults": faults, "peer_check": peer_check,
                       "args": vars(args)}, f, indent=1, default=str)
    if args.keep:
        print(f"logs kept in {workdir}")
    else:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
