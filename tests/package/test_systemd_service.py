"""The command-line agent's Debian package under a real systemd: a Debian 12
root (made with debootstrap) booted with systemd-nspawn in a network
namespace of the test, the package installed there, the unit started with
systemctl. systemd shows the agent's status text as it goes through a
provisioning failure to the tunnel up, the journal keeps the agent's
priorities (a failed local connection is what journalctl -p warning shows),
no line refused for its address family appears, and the watchdog restarts
an agent that was stopped with SIGSTOP.

Needs root, systemd-nspawn and debootstrap; the root is made once (from
Debian's mirrors) under PONTRA_NSPAWN_ROOT, default
/var/tmp/pontra-nspawn/root, and booted with a throwaway overlay, so the
tests leave it as it was.
"""

import glob
import os
import re
import shutil
import subprocess
import time

import pytest

import netns
from artefacts import DIST_DIR, unavailable
from cloud_peer import Response
from test_real_binary import (CLI_TOKEN_HOST, HOSTS, WAIT, echo_server,  # noqa: F401
                              device_cert, provision, start_peer)

PACKAGE = "pontra-agent-cli"
NSPAWN_ROOT = os.environ.get("PONTRA_NSPAWN_ROOT", "/var/tmp/pontra-nspawn/root")
# What the package depends on beyond a minimal system, installed with the
# root so that the package installs without a network in the container.
ROOT_PACKAGES = ("systemd,systemd-sysv,dbus,ca-certificates,libwebsockets17,libspdlog1.10,"
                 "libcjson1,libfmt9,libssl3")
BOOT_TIMEOUT = 90.0
SERIAL = "NSPAWN00C0FFEE"
# The unit's watchdog is 60 s; the test gives it a few seconds so that a
# stopped agent is restarted within a test's patience.
DROP_IN = """[Service]
WatchdogSec=3s
RestartSec=1s
"""


def run(*argv, timeout=600, check=True):
    proc = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    if check:
        assert proc.returncode == 0, f"{argv}: {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    return proc


def debian_mirror(suite):
    """The first archive of this machine's apt sources that serves suite
    (deb822 .sources files, then sources.list), or None."""
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        with open(path) as f:
            for stanza in f.read().split("\n\n"):
                fields = {}
                for line in stanza.splitlines():
                    name, sep, value = line.partition(":")
                    if sep and not line.startswith((" ", "#")):
                        fields[name.strip().lower()] = value.split()
                if ("deb" in fields.get("types", []) and suite in fields.get("suites", [])
                        and fields.get("enabled", ["yes"]) != ["no"] and fields.get("uris")):
                    return fields["uris"][0]
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
        if not os.path.exists(path):
            continue
        with open(path) as f:
            for line in f:
                words = [w for w in line.split("#", 1)[0].split()]
                if words and words[0] == "deb":
                    words = words[1:]
                    if words and words[0].startswith("["):
                        while words and not words[0].endswith("]"):
                            words = words[1:]
                        words = words[1:]
                    if len(words) >= 2 and words[1] == suite:
                        return words[0]
    return None


@pytest.fixture(scope="session")
def nspawn_root():
    if os.geteuid() != 0:
        unavailable("booting a container needs root")
    for tool in ("systemd-nspawn", "debootstrap"):
        if not shutil.which(tool):
            unavailable(f"needs {tool} (apt-get install systemd-container debootstrap)")
    if not os.path.exists(os.path.join(NSPAWN_ROOT, "lib/systemd/systemd")):
        mirror = debian_mirror("bookworm")
        if not mirror:
            unavailable("no apt source of this machine serves bookworm (for debootstrap)")
        made = run("debootstrap", "--variant=minbase", f"--include={ROOT_PACKAGES}", "bookworm",
                   NSPAWN_ROOT, mirror, timeout=1800, check=False)
        if made.returncode != 0:
            unavailable(f"debootstrap failed: {made.stderr[-2000:]}")
    return NSPAWN_ROOT


def deb_file():
    arch = run("dpkg", "--print-architecture").stdout.strip()
    found = glob.glob(os.path.join(DIST_DIR, f"{PACKAGE}_*_{arch}.deb"))
    if len(found) != 1:
        unavailable(f"expected one {PACKAGE} package for {arch} in {DIST_DIR}, found {found}"
                    " (run ./dev package)")
    return found[0]


class Container:
    """A booted root with its own init, in the sandbox's network namespace;
    commands run in it through nsenter."""

    def __init__(self, root, box, deb):
        self.log_path = os.path.join(box.dir, "container.log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            ["systemd-nspawn", "-D", root, "--boot", "--register=no", "--keep-unit",
             "--volatile=overlay", f"--machine=pontra-{box.netns.name[-8:]}",
             f"--network-namespace-path=/run/netns/{box.netns.name}",
             f"--bind-ro={box.hosts_file}:/etc/hosts",
             f"--bind-ro={box.ca_file}:/etc/ssl/certs/ca-certificates.crt",
             f"--bind-ro={os.path.dirname(deb)}:/mnt/dist"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
            start_new_session=True)
        self.deb = "/mnt/dist/" + os.path.basename(deb)
        self.leader = None

    def _find_leader(self):
        # The container's init: the child of systemd-nspawn.
        for child in run("ps", "-o", "pid=", "--ppid", str(self.proc.pid), check=False).stdout.split():
            with open(f"/proc/{child}/comm") as f:
                if f.read().strip() == "systemd":
                    return int(child)
        return None

    def sh(self, script, check=True, timeout=120):
        return run("nsenter", "-t", str(self.leader), "-m", "-u", "-i", "-n", "-p", "--",
                   "/bin/sh", "-c", script, check=check, timeout=timeout)

    def wait_booted(self):
        deadline = time.monotonic() + BOOT_TIMEOUT
        state = None
        while time.monotonic() < deadline:
            assert self.proc.poll() is None, f"the container ended:\n{self.output()}"
            self.leader = self.leader or self._find_leader()
            if self.leader:
                state = self.sh("systemctl is-system-running", check=False).stdout.strip()
                if state in ("running", "degraded"):
                    return state
            time.sleep(0.5)
        raise AssertionError(f"not booted within {BOOT_TIMEOUT}s (state {state}):\n{self.output()}")

    def unit(self, *properties):
        out = self.sh(f"systemctl show -p {','.join(properties)} {PACKAGE}").stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def output(self):
        self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read()[-4000:].decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            # SIGTERM asks the container's init to shut down.
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, 9)
                self.proc.wait(10)
        self.log.close()


def test_installed_unit_reports_status_and_its_watchdog_restarts_a_stopped_agent(
        nspawn_root, pki, device_cert):
    deb = deb_file()
    reason = netns.available()
    if reason:
        unavailable(f"network namespaces unavailable: {reason}")
    box = netns.Sandbox(HOSTS, pki.ca_bundle)
    try:
        peer = start_peer(box, device_cert)
        provision(peer, token_answers=[Response(503, "busy\n", headers=[("Retry-After", "3")])])
        echo_server(box, 7000)
        container = Container(nspawn_root, box, deb)
        box.add_cleanup(container.stop)
        container.wait_booted()

        container.sh(f"dpkg -i {container.deb}")
        container.sh(
            "cat > /etc/pontra/agent-cli.env <<'EOF'\n"
            # Nothing listens on 7001: opening it is a failure the agent
            # logs at warning.
            "FORWARDS=-f echo:tcp:127.0.0.1:7000 -f closed:tcp:127.0.0.1:7001\n"
            f"DEVICE_SERIAL={SERIAL}\n"
            f"QEL_API_HOST={CLI_TOKEN_HOST}\n"
            "EOF\n"
            f"mkdir -p /etc/systemd/system/{PACKAGE}.service.d\n"
            f"cat > /etc/systemd/system/{PACKAGE}.service.d/test.conf <<'EOF'\n{DROP_IN}EOF\n"
            "systemctl daemon-reload")
        container.sh(f"systemctl start --no-block {PACKAGE}")

        # The status text systemd holds for the unit, as it changes.
        seen = []
        deadline = time.monotonic() + 2 * WAIT
        while time.monotonic() < deadline:
            text = container.unit("StatusText")["StatusText"]
            if text and (not seen or seen[-1] != text):
                seen.append(text)
            if text.startswith("tunnel up since"):
                break
            time.sleep(0.1)
        assert seen and seen[-1].startswith("tunnel up since"), seen
        assert any(s.startswith("token service answered 503, retrying in") for s in seen), seen
        first = container.unit("MainPID", "NRestarts", "ActiveState", "SubState", "Type")
        assert first["ActiveState"] == "active" and first["Type"] == "notify", first
        session = peer.wait_session(timeout=WAIT)
        assert session.hello()["forwards"][0]["name"] == "echo"
        # The unit's address families are all the agent needs: the library
        # reads the interfaces without a refusal (EAFNOSUPPORT, errno 97).
        journal = container.sh(f"journalctl -u {PACKAGE} --no-pager").stdout
        assert "errno 97" not in journal, journal[-3000:]
        # The agent's lines reach the journal with their priority: a failed
        # local connection is a warning that -p warning shows, where the
        # info lines stay out; the journal stamps them, so no line carries a
        # time of its own.
        refused = session.client(9)
        refused.open(1)
        refused.wait_closed(timeout=WAIT)
        failure = "onward raw connection failed (client_id=9)"
        deadline = time.monotonic() + WAIT
        warnings = ""
        while failure not in warnings:
            assert time.monotonic() < deadline, warnings[-3000:]
            time.sleep(0.2)
            warnings = container.sh(f"journalctl -u {PACKAGE} -p warning -o cat --no-pager").stdout
        assert "Listening to the network's routing changes" not in warnings, warnings[-3000:]
        errors = container.sh(f"journalctl -u {PACKAGE} -p err -o cat --no-pager").stdout
        assert failure not in errors, errors[-3000:]
        lines = container.sh(f"journalctl -u {PACKAGE} -o cat --no-pager _PID={first['MainPID']}").stdout
        assert "Starting Pontra Client" in lines, lines[-3000:]
        stamped = [line for line in lines.splitlines() if re.match(r"\d{4}:\d{2}:\d{2} \d{2}:", line)]
        assert stamped == [], stamped[:5]
        # The unit's sandbox lets the agent hear the kernel's routing
        # messages: its listener is on, and a change in the namespace is
        # one event, the WebSocket checked and kept.
        journal = container.sh(f"journalctl -u {PACKAGE} --no-pager").stdout
        assert "Listening to the network's routing changes" in journal, journal[-3000:]
        assert "routing changes cannot be heard" not in journal, journal[-3000:]
        netns._ip("-n", box.netns.name, "addr", "add", "192.0.2.10/24", "dev", "lo")
        deadline = time.monotonic() + WAIT
        while "The network changed: checking the WebSocket" not in journal:
            assert time.monotonic() < deadline, journal[-3000:]
            time.sleep(0.2)
            journal = container.sh(f"journalctl -u {PACKAGE} --no-pager").stdout

        # A stopped agent feeds no watchdog: systemd ends it and starts a new
        # one, which brings the tunnel up again.
        container.sh(f"systemctl kill -s SIGSTOP {PACKAGE}")
        deadline = time.monotonic() + 3 * WAIT
        now = first
        while time.monotonic() < deadline:
            now = container.unit("MainPID", "NRestarts", "ActiveState", "StatusText")
            if now["NRestarts"] == "1" and now["ActiveState"] == "active" and \
                    now["StatusText"].startswith("tunnel up since"):
                break
            time.sleep(0.2)
        assert now["NRestarts"] == "1", now
        assert now["MainPID"] != first["MainPID"]
        assert now["StatusText"].startswith("tunnel up since"), now
        journal = container.sh(f"journalctl -u {PACKAGE} --no-pager").stdout
        assert "Watchdog timeout" in journal, journal[-3000:]
        assert "errno 97" not in journal, journal[-3000:]
        peer.wait_for(lambda: len(peer.sessions) >= 2, timeout=WAIT, what="a second session")
    finally:
        box.close()
