"""The agent's health as seen from outside, on the real programs in their
sandbox (see test_real_binary.py): the service manager's notifications on a
datagram socket given as NOTIFY_SOCKET, the readiness and metrics endpoint,
and the state logged on SIGUSR1, followed through a provisioning failure, a
refused upgrade, traffic, a WebSocket drop and the reconnection.

One agent run carries most checks: each step builds on what the one before
left, as a host's agent lives through them.
"""

import json
import os
import random
import re
import signal
import socket
import statistics
import threading
import time

import pytest
from prometheus_client.parser import text_string_to_metric_families

from cloud_peer import Response
from services import pattern
from test_real_binary import (CAMERA_HOSTNAME, CLI_TOKEN_HOST, TOKEN, WAIT,
                              WS_DOMAIN, device_cert, echo_server, program,  # noqa: F401
                              provision, sandbox, sha, start_peer)

# Under an emulator wrapper (the armhf run) only the harness is run through
# it; the programs these tests start are the build machine's own.
programs_as_built = pytest.mark.skipif(bool(os.environ.get("PONTRA_HARNESS_WRAPPER")),
                                       reason="the agent programs are not run under the emulator wrapper")

METRICS_PORT = 9100
PROXY_PASSWORD = "pr0xy-s3cret-Pa55"
WATCHDOG_USEC = 1_000_000        # WATCHDOG=1 expected every 0.5 s
ECHO_PORT = 7000


class NotifySocket:
    """The service manager's end: a datagram socket that records every
    notification with the time it came."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.settimeout(0.2)
        self.messages = []       # (monotonic time, text)
        self._cond = threading.Condition()
        self._stop = False
        self._thread = threading.Thread(target=self._read, daemon=True,
                                        name="notify-socket")
        self._thread.start()

    def _read(self):
        while not self._stop:
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            with self._cond:
                self.messages.append((time.monotonic(), data.decode()))
                self._cond.notify_all()

    def texts(self):
        with self._cond:
            return [text for _, text in self.messages]

    def statuses(self):
        return [line[len("STATUS="):] for text in self.texts()
                for line in text.split("\n") if line.startswith("STATUS=")]

    def watchdog_times(self):
        with self._cond:
            return [at for at, text in self.messages if text == "WATCHDOG=1"]

    def wait_for(self, predicate, timeout=WAIT, what="notification"):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                result = predicate()
                if result:
                    return result
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(
                        f"no {what} within {timeout}s; got {self.texts()!r}")
                self._cond.wait(min(remaining, 0.2))

    def wait_status(self, fragment, timeout=WAIT):
        return self.wait_for(
            lambda: [s for s in self.statuses() if fragment in s],
            timeout, f"STATUS= with {fragment!r}")[-1]

    def close(self):
        self._stop = True
        self.sock.close()
        self._thread.join(5)


def connect(box, port=METRICS_PORT):
    """A TCP connection to the agent's endpoint inside the sandbox."""
    with box.netns.entered():
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(5.0)
    sock.connect(("127.0.0.1", port))
    return sock


def http_get(box, path, port=METRICS_PORT):
    """(status, headers as a lower-cased dict, body text) of one GET."""
    sock = connect(box, port)
    try:
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            assert chunk, f"closed before the answer's head: {data!r}"
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        headers = dict((k.strip().lower(), v.strip()) for k, _, v in
                       (line.partition(":") for line in lines[1:]))
        length = int(headers["content-length"])
        while len(body) < length:
            chunk = sock.recv(65536)
            assert chunk, "closed in the middle of the body"
            body += chunk
        return int(lines[0].split()[1]), headers, body.decode()
    finally:
        sock.close()


def wait_ready(box, status, timeout=WAIT):
    """Polls /ready until it answers `status`; the answer's JSON."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            got, headers, body = http_get(box, "/ready")
            last = (got, body)
            if got == status:
                assert headers["content-type"] == "application/json"
                return json.loads(body)
        except (ConnectionRefusedError, socket.timeout) as exc:
            last = exc
        time.sleep(0.05)
    raise AssertionError(f"/ready never answered {status}; last: {last!r}")


def scrape(box):
    """The metrics page parsed by the Prometheus client's own parser:
    {sample name with labels: value}, {family name: type}, the raw text."""
    status, headers, text = http_get(box, "/metrics")
    assert status == 200
    assert headers["content-type"].startswith("text/plain; version=0.0.4")
    values, types = {}, {}
    for family in text_string_to_metric_families(text):
        types[family.name] = family.type
        for sample in family.samples:
            labels = ",".join(f'{k}="{v}"' for k, v in sorted(sample.labels.items()))
            values[sample.name + (f"{{{labels}}}" if labels else "")] = sample.value
    return values, types, text


def wait_metric(box, name, value, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while True:
        values, _, _ = scrape(box)
        if values.get(name) == value or time.monotonic() > deadline:
            assert values.get(name) == value, (name, values)
            return values
        time.sleep(0.05)


def echo(session, client_id, size, seed):
    """size bytes through the tunnel to the echo service and back, the
    client closed by the cloud; True when the checksums match."""
    client = session.client(client_id)
    client.open(0)
    payload = pattern(size, seed)
    client.send(payload)
    got = client.wait_bytes(size, timeout=WAIT)
    client.close()
    return sha(got[:size]) == sha(payload) and len(got) == size


def assert_no_secret(*texts):
    for text in texts:
        assert TOKEN not in text, "the access token in an answer"
        assert PROXY_PASSWORD not in text, "the proxy password in an answer"


@programs_as_built
def test_cli_agent_health_through_failures_traffic_and_a_drop(sandbox, device_cert):
    sandbox.set_hostname(CAMERA_HOSTNAME)
    peer = start_peer(sandbox, device_cert)
    provision(peer, token_answers=[Response(503, "busy\n")])
    upgrades = []

    def first_upgrade_refused(request):
        upgrades.append(request)
        return 503 if len(upgrades) == 1 else None
    peer.upgrade_policy = first_upgrade_refused
    echo_server(sandbox, ECHO_PORT)
    notify = NotifySocket(os.path.join(sandbox.dir, "notify.sock"))
    sandbox.add_cleanup(notify.close)

    agent = sandbox.start(
        program("pontra-agent-cli"),
        ["-f", f"echo:tcp:127.0.0.1:{ECHO_PORT}", "--metrics", str(METRICS_PORT)],
        env={"QEL_API_HOST": CLI_TOKEN_HOST, "NOTIFY_SOCKET": notify.path,
             "WATCHDOG_USEC": str(WATCHDOG_USEC),
             # Configured but never used: every host is reached directly.
             "https_proxy": f"http://cam:{PROXY_PASSWORD}@127.0.0.1:3128",
             "no_proxy": "*"})

    # Provisioning: the token service's 503 and the refused upgrade are told,
    # and the tunnel is not ready while they last.
    notify.wait_status("token service answered 503, retrying in")
    ready = wait_ready(sandbox, 503)
    assert ready["ready"] is False
    notify.wait_status(f"tunnel to {WS_DOMAIN} not established")
    session = peer.wait_session(timeout=WAIT)
    notify.wait_for(lambda: any(t.startswith("READY=1\n") for t in notify.texts()),
                    what="READY=1")
    texts = notify.texts()
    first_ready = next(i for i, t in enumerate(texts) if "READY=1" in t)
    before = [t for t in texts[:first_ready] if t.startswith("STATUS=")]
    assert [t for t in texts[:first_ready] if "READY" in t] == []
    assert any("not established" in t for t in before), before
    assert texts[first_ready].split("\n")[1].startswith("STATUS=tunnel up since ")
    assert len(upgrades) == 2 and upgrades[0].status == 503
    assert session.hello()["forwards"][0]["name"] == "echo"

    ready = wait_ready(sandbox, 200)
    assert ready["ready"] is True and ready["phase"] == "up"
    assert ready["status"].startswith("tunnel up since ")

    # The watchdog is fed at half the interval asked for.
    notify.wait_for(lambda: len(notify.watchdog_times()) >= 6, what="six WATCHDOG=1")
    gaps = [b - a for a, b in zip(notify.watchdog_times()[-6:], notify.watchdog_times()[-5:])]
    assert 0.25 <= statistics.median(gaps) <= 0.75, gaps

    # Traffic, while a client that sends half a request and one that sends
    # garbage hold connections to the endpoint: neither disturbs the tunnel
    # nor the answers to others.
    slow = connect(sandbox)
    slow.sendall(b"GET /ready HTTP/1.1\r\nHo")
    garbage = connect(sandbox)
    garbage.sendall(random.Random(5).randbytes(64 * 1024))
    assert echo(session, 1, 1_000_000, seed=1)
    assert http_get(sandbox, "/ready")[0] == 200
    assert echo(session, 2, 4_321, seed=2)
    for sock, what in ((garbage, "garbage client"), (slow, "slow client")):
        sock.settimeout(WAIT)
        try:
            while sock.recv(65536):
                pass            # an error answer may come before the close
        except ConnectionResetError:
            pass
        except socket.timeout:
            pytest.fail(f"the {what} was never let go")
        sock.close()
    status, _, body = http_get(sandbox, "/nothing-here")
    assert status == 404

    values = wait_metric(sandbox, "pontra_agent_local_connections_closed_total", 2)
    _, types, text = scrape(sandbox)
    assert values["pontra_agent_local_connections_opened_total"] == 2
    assert values["pontra_agent_local_connections"] == 0
    assert values["pontra_agent_local_connections_failed_total"] == 0
    assert values["pontra_agent_cloud_to_local_bytes_total"] == 1_004_321
    assert values["pontra_agent_local_to_cloud_bytes_total"] == 1_004_321
    assert values["pontra_agent_tunnel_up"] == 1
    assert values["pontra_agent_websocket_connects_total"] == 1
    assert values["pontra_agent_websocket_drops_total"] == 0
    assert values['pontra_agent_build_info{version="0.1.2"}'] == 1
    assert values["pontra_agent_provisioning_failures_total"] == 1
    assert abs(values["pontra_agent_tunnel_up_since_timestamp_seconds"] - time.time()) < 120
    for name, kind in types.items():
        assert (kind == "counter") == (f"{name}_total" in text), name
    assert types["pontra_agent_cloud_to_local_bytes"] == "counter"
    assert types["pontra_agent_build_info"] == "gauge"

    # A drop: not ready until the WebSocket is back (the proxy API answers
    # 503 once on the way), then ready again, and the status says so.
    peer.script_http("/api/ws-endpoint", [Response(503, "busy\n")],
                     default=Response.json({"domain": WS_DOMAIN, "path": "/device-ws"}))
    session.drop()
    down = wait_ready(sandbox, 503)
    assert down["ready"] is False and down["reconnects"] == 1
    notify.wait_status("tunnel down since ")
    notify.wait_status("proxy API answered 503, retrying in")
    second = peer.wait_for(lambda: len(peer.sessions) >= 2 and peer.sessions[1],
                           timeout=WAIT, what="the second session")
    wait_ready(sandbox, 200)
    status_after = notify.wait_for(
        lambda: notify.statuses()[-1].startswith("tunnel up since") and notify.statuses()[-1],
        what="the status of the tunnel up again")
    assert sum("READY=1" in t for t in notify.texts()) == 1
    assert echo(second, 3, 10_000, seed=3)
    values = wait_metric(sandbox, "pontra_agent_local_connections_closed_total", 3)
    assert values["pontra_agent_websocket_connects_total"] == 2
    assert values["pontra_agent_websocket_drops_total"] == 1
    assert values["pontra_agent_provisioning_failures_total"] == 2
    assert values["pontra_agent_cloud_to_local_bytes_total"] == 1_014_321

    # SIGUSR1: the whole state in the log.
    agent.signal(signal.SIGUSR1)
    line = agent.wait_output(r"state: tunnel up since .*$", timeout=WAIT).group(0)
    assert "established 2 times, dropped 1 times" in line
    assert "3 opened" in line and "1014321 to local" in line

    # A stopped process feeds no watchdog; it does again once it goes on.
    os.kill(agent.pid, signal.SIGSTOP)
    try:
        time.sleep(0.2)              # a ping already in flight lands first
        stopped_at = len(notify.watchdog_times())
        time.sleep(4 * WATCHDOG_USEC / 2 / 1e6)
        assert len(notify.watchdog_times()) == stopped_at
    finally:
        os.kill(agent.pid, signal.SIGCONT)
    notify.wait_for(lambda: len(notify.watchdog_times()) > stopped_at + 1,
                    what="WATCHDOG=1 after SIGCONT")

    _, _, ready_text = http_get(sandbox, "/ready")
    _, _, metrics_text = scrape(sandbox)
    assert_no_secret(ready_text, metrics_text, *notify.texts(), status_after, line)
    assert agent.running()
    agent.signal(signal.SIGTERM)
    assert agent.wait_exit(timeout=WAIT) == 0, agent.describe()


@programs_as_built
def test_camera_agent_serves_readiness_from_the_environment(sandbox, device_cert):
    """PONTRA_METRICS works for the camera agent too; an address that is not
    a loopback one is taken, with a warning."""
    sandbox.set_hostname(CAMERA_HOSTNAME)
    peer = start_peer(sandbox, device_cert)
    provision(peer)
    agent = sandbox.start(program("pontra-agent"),
                          env={"PONTRA_METRICS": f"0.0.0.0:{METRICS_PORT}"})
    peer.wait_session(timeout=WAIT)
    ready = wait_ready(sandbox, 200)
    assert ready["connections"] == 0 and ready["reconnects"] == 0
    agent.wait_output(r"warning.*0\.0\.0\.0 is not a loopback address")
    agent.signal(signal.SIGTERM)
    assert agent.wait_exit(timeout=WAIT) == 0, agent.describe()


BAD_METRICS = [
    pytest.param(["--metrics", "70000"], {}, "--metrics",
                 "the port must be a number from 1 to 65535", id="option-port"),
    pytest.param([], {"PONTRA_METRICS": "localhost:9100"}, "PONTRA_METRICS",
                 "the address must be an IPv4 address, or an IPv6 address in brackets",
                 id="variable-host-name"),
]


@programs_as_built
@pytest.mark.parametrize("args, env, source, problem", BAD_METRICS)
def test_unusable_metrics_address_is_refused_at_start(sandbox, args, env, source, problem):
    agent = sandbox.start(program("pontra-agent-cli"),
                          ["-f", "web:http:127.0.0.1:80", *args], env=env)
    assert agent.wait_exit(timeout=WAIT) == 2
    assert agent.stderr == \
        f"unusable metrics address in {source} ({problem}): expected [ADDRESS:]PORT\n"


def test_status_line_while_up_counts_since_the_last_one(harness, peer, services):
    """The in-process client with a status line every second instead of
    every ten minutes: totals, and what changed since the line before. The
    lines' changes add up to what was carried, however the lines fall."""
    echo_service = services.echo()
    client = harness("--port", peer.port, "--ws-endpoint", "localhost", "/device-ws",
                     "--token", TOKEN, "--forward", f"echo:tcp:127.0.0.1:{echo_service.port}",
                     "--status-interval", "1")
    session = peer.wait_session()
    assert echo(session, 1, 50_000, seed=4)
    line = re.compile(r"status: tunnel up since \d\d:\d\d:\d\d, (\d+) connections?; since the last "
                      r"line: (\d+) opened, (\d+) bytes to local, (\d+) bytes to cloud, (\d+) reconnects")

    def totals():
        found = [line.search(l.text) for l in client.lines]
        found = [m for m in found if m]
        sums = [sum(int(m.group(i)) for m in found) for i in (2, 3, 4, 5)]
        # Done once everything is counted and a later line saw nothing new.
        if sums == [1, 50_000, 50_000, 0] and found[-1].group(2, 3, 4) == ("0", "0", "0"):
            return found
        return None
    deadline = time.monotonic() + WAIT
    while not totals():
        assert time.monotonic() < deadline, "status lines: " + "\n".join(
            l.text for l in client.lines if "status:" in l.text)
        time.sleep(0.1)
    assert client.find(TOKEN) == []


@programs_as_built
def test_watchdog_fed_and_status_told_while_waiting_after_refusals(sandbox, device_cert):
    """Refused runs in a row are spaced out (1, 2, 4 s) with no run, hence no
    service thread: the watchdog is fed meanwhile, never leaving the interval
    systemd would act on, and the status says when the next run starts."""
    sandbox.set_hostname(CAMERA_HOSTNAME)
    peer = start_peer(sandbox, device_cert)
    provision(peer, token_answers=[Response(401, "unknown device\n")] * 3)
    notify = NotifySocket(os.path.join(sandbox.dir, "notify.sock"))
    sandbox.add_cleanup(notify.close)
    watchdog_usec = 2_000_000
    # Each cycle writes a few system log lines, which the sandbox's log
    # socket queues only a few of: they are read as they come.
    done = threading.Event()
    reader = threading.Thread(target=lambda: [sandbox.syslog.lines() for _ in iter(
        lambda: done.wait(0.1), True)], daemon=True)
    reader.start()
    sandbox.add_cleanup(lambda: (done.set(), reader.join(5)))
    agent = sandbox.start(program("pontra-agent-cli"), ["-f", f"echo:tcp:127.0.0.1:{ECHO_PORT}"],
                          env={"QEL_API_HOST": CLI_TOKEN_HOST, "NOTIFY_SOCKET": notify.path,
                               "WATCHDOG_USEC": str(watchdog_usec)})
    peer.wait_session(timeout=3 * WAIT)
    notify.wait_for(lambda: any(t.startswith("READY=1\n") for t in notify.texts()), what="READY=1")
    assert [r.status for r in peer.requests if r.route == "/v1/token"] == [401, 401, 401, 200]
    waiting = [s for s in notify.statuses() if "; starting again in " in s]
    # The wait counts from the refused run's start: a countdown of whole
    # seconds, the longest after the third refusal.
    counts = [int(re.search(r"starting again in (\d+) s$", s).group(1)) for s in waiting]
    assert all(s.startswith("token service answered 401; ") for s in waiting), waiting
    assert len(counts) >= 3 and max(counts) >= 2 and counts[-1] == 1, "\n".join(notify.statuses())
    times = notify.watchdog_times()
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert len(times) >= 7 and max(gaps) < watchdog_usec / 1e6, gaps
    agent.signal(signal.SIGTERM)
    assert agent.wait_exit(timeout=WAIT) == 0, agent.describe()
