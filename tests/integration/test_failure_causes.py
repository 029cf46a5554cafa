"""Why an attempt toward the cloud failed, where an operator looks: the two
agent programs as built, each in its sandbox (see test_real_binary.py),
against a cloud that fails them in one way per row.

For every row the agent logs one warning

    Attempt failed: <service> <host>:<port>, <stage>: <cause>; <next>

naming the host, the stage and the cause in the words of the part that
failed (the resolver, the kernel, OpenSSL, the cloud's status line or close
frame) within a few seconds of the failing attempt; /ready's `last_error`
holds the same text and `last_error_at` its time; and the counter
pontra_agent_attempt_failures_total of that service and stage grows, while
no other service's or stage's does.  The references for the words are taken
from the same parts where they can be: getaddrinfo in the same sandbox for
the resolver, `openssl verify` for a certificate, strerror for the kernel.

Besides the rows: an unchanging cause is told at most twice over twenty
attempts while the counter counts every one of them, and the first success
after failures is told at info level with the number of failed attempts.

The silent cloud (a minute) and the twenty attempts (about 90 s) run side
by side in one test, each in a sandbox of its own, so that the file takes
not much longer than the slowest of them on two workers (`pytest -n 2`)
and hardly longer on more.  Needs root and network namespaces: without
them these tests fail.
"""

import errno
import json
import os
import re
import signal
import subprocess
import threading
import time
import traceback
from dataclasses import dataclass
from typing import Callable

import pytest

import netns
from cloud_peer import CloudPeer, Response
from pki import make_server_cert
from test_health import http_get, scrape
from test_real_binary import (API_HOST, BUILD_DIR, CAMERA_HOSTNAME, CLI_TOKEN_HOST, HOSTS,
                              TOKEN, TOKEN_HOST, WAIT, WS_DOMAIN, WS_PATH, endpoint_requests,
                              keep_reading_syslog, token_requests)

METRICS_PORT = 9100
PORT = 443
TOLD_WITHIN = 10.0      # from the failing attempt's start to its warning
IDLE_HANG_UP = 60.0     # the silent cloud: the agent hangs up after this long
FAILURES = "pontra_agent_attempt_failures_total"

PROGRAMS = ["pontra-agent", "pontra-agent-cli"]
TOKEN_SERVICE, PROXY_API, WEBSOCKET = "token service", "proxy API", "tunnel WebSocket"

# One line of the agent's log: date, time, logger name, thread, then the
# level and the text.
LOG_PREFIX = r"^\d{4}:\d\d:\d\d \d\d:\d\d:\d\d\.\d{3} \[[^\]]*\] \[\s*\d+\s*\]\s+"
LOG_LINE = re.compile(LOG_PREFIX + r"(trace|debug|info|warning|error|critical)\s+(.*)$", re.M)


def log_lines(agent):
    """[(level, text)] of the agent's standard output so far."""
    return LOG_LINE.findall(agent.stdout)


def wait_log(agent, level, text_regex, timeout):
    """The text of the first line at `level` that `text_regex` matches
    whole, once there is one."""
    match = agent.wait_output(LOG_PREFIX + rf"({level})\s+({text_regex})$",
                              timeout=max(timeout, 0.1))
    return match.group(2)


def program(name):
    path = os.path.join(BUILD_DIR, name)
    if not os.access(path, os.X_OK):
        pytest.fail(f"{path} not built (set PONTRA_BUILD_DIR)")
    return path


@dataclass(frozen=True)
class Moment:
    """When something happened, on the monotonic clock and the wall clock."""
    mono: float
    wall: float

    @classmethod
    def now(cls):
        return cls(time.monotonic(), time.time())

    @classmethod
    def of(cls, mono):
        """A moment taken by the peer on the monotonic clock."""
        return cls(mono, time.time() - (time.monotonic() - mono))


# --- references for the words of a cause ----------------------------------------

def resolver_words(box, host):
    """What getaddrinfo says of `host` inside the sandbox, asked the way the
    agent asks it (any family, stream sockets)."""
    script = ("import socket, sys\n"
              "try:\n"
              "    socket.getaddrinfo(sys.argv[1], 443, type=socket.SOCK_STREAM)\n"
              "    print('resolved')\n"
              "except socket.gaierror as exc:\n"
              "    print(exc.strerror)\n")
    probe = box.start("/usr/bin/python3", ["-c", script, host])
    assert probe.wait_exit(timeout=WAIT) == 0, probe.describe()
    words = probe.stdout.strip()
    assert words and words != "resolved", probe.describe()
    return words


def openssl_verify_words(cert, ca_bundle):
    """OpenSSL's own words for why it refuses `cert` under `ca_bundle`."""
    proc = subprocess.run(["openssl", "verify", "-CAfile", ca_bundle, cert],
                          capture_output=True, text=True, timeout=30)
    assert proc.returncode != 0, "the certificate verifies"
    match = re.search(r"error \d+ at 0 depth lookup: (.+)", proc.stdout + proc.stderr)
    assert match, proc.stdout + proc.stderr
    return match.group(1).strip()


# --- the bed: one sandbox, the cloud on its port 443, one program --------------

class Bed:
    """One sandbox with the camera's host name, the cloud peer on its port
    443 when the row has one, and one of the two programs."""

    def __init__(self, box, pki, cert, name):
        self.box = box
        self.pki = pki
        self.cert = cert
        self.name = name
        self.peer = None
        self.agent = None
        self.started = None
        box.set_hostname(CAMERA_HOSTNAME)
        keep_reading_syslog(box)

    @property
    def token_host(self):
        return TOKEN_HOST if self.name == "pontra-agent" else CLI_TOKEN_HOST

    def host(self, service):
        return {TOKEN_SERVICE: self.token_host, PROXY_API: API_HOST,
                WEBSOCKET: WS_DOMAIN}[service]

    def unlist(self, host):
        """`host` left out of the sandbox's hosts table (before the start)."""
        with open(self.box.hosts_file) as f:
            kept = [line for line in f if line.split()[1:] != [host]]
        with open(self.box.hosts_file, "w") as f:
            f.writelines(kept)

    def serve(self, cert=None, token=None, endpoint=None, token_answers=(),
              endpoint_answers=()):
        """The cloud peer with a certificate (of the test CA for every name
        by default); the token service and the proxy API answer the scripted
        answers first, then `token`/`endpoint` (the token and the endpoint
        by default) without end."""
        cert = cert or self.cert
        peer = CloudPeer(cert.cert, cert.key, sock=self.box.listener(PORT)).start()

        def stop():
            peer.stop()
            assert not peer.errors, "cloud peer scripting failed:\n" + "\n".join(peer.errors)
        self.box.add_cleanup(stop)
        peer.script_http("/v1/token", list(token_answers),
                         default=token or Response.json({"access_token": TOKEN}))
        peer.script_http("/api/ws-endpoint", list(endpoint_answers),
                         default=endpoint or Response.json({"domain": WS_DOMAIN,
                                                            "path": WS_PATH}))
        peer.ws_path = WS_PATH
        self.peer = peer
        return peer

    def start(self):
        """The program with its readiness and metrics endpoint; the camera
        agent with its fixed forwards and identity, the command-line agent
        with one forward and the token-service host given."""
        if self.name == "pontra-agent":
            args, env = [], {"PONTRA_METRICS": str(METRICS_PORT)}
        else:
            args = ["-f", "web:http:127.0.0.1:8080", "--metrics", str(METRICS_PORT)]
            env = {"QEL_API_HOST": CLI_TOKEN_HOST}
        self.started = Moment.now()
        self.agent = self.box.start(program(self.name), args, env=env)
        return self.agent

    def ready(self, predicate, timeout=WAIT, what="an answer"):
        """/ready's JSON once `predicate` holds for it."""
        deadline = time.monotonic() + timeout
        last = None
        while True:
            try:
                _, headers, body = http_get(self.box, "/ready", METRICS_PORT)
                assert headers["content-type"] == "application/json"
                last = json.loads(body)
                if predicate(last):
                    return last
            except (OSError, AssertionError) as exc:
                last = exc
            if time.monotonic() > deadline:
                raise AssertionError(f"/ready never gave {what} in {timeout}s; last: {last!r}\n"
                                     + self.agent.describe())
            time.sleep(0.05)

    def failures(self, timeout=WAIT):
        """{(service, stage): count} of the attempt failures counter."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                values, _, _ = scrape(self.box)
                break
            except (OSError, AssertionError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        out = {}
        for key, value in values.items():
            match = re.fullmatch(re.escape(FAILURES) + r'\{service="(\w+)",stage="(\w+)"\}', key)
            if match:
                out[match.groups()] = value
        return out

    def wait_failures(self, labels, above, timeout):
        """The counters once the one of `labels` is above `above`."""
        deadline = time.monotonic() + timeout
        while True:
            counts = self.failures()
            if counts.get(labels, 0) > above or time.monotonic() > deadline:
                assert counts.get(labels, 0) > above, (labels, above, counts)
                return counts
            time.sleep(0.1)

    def stop(self):
        if self.agent.running():
            self.agent.signal(signal.SIGTERM)
        assert self.agent.wait_exit(timeout=WAIT) == 0, self.agent.describe()
        for text in (self.agent.stdout, self.agent.stderr):
            assert TOKEN not in text, "the access token reached the log"


@pytest.fixture(scope="module")
def cloud_cert(pki):
    """A certificate of the test CA for every name the agents use, made once:
    the CA's database is not for threads issuing side by side."""
    return make_server_cert(pki, HOSTS)


@pytest.fixture
def make_bed(pki, cloud_cert):
    """make_bed(program) -> a Bed in a sandbox of its own; each closed at
    the end of the test."""
    reason = netns.available()
    if reason:
        pytest.fail(f"network namespaces needed: {reason}")
    boxes = []

    def make(name):
        box = netns.Sandbox(HOSTS, pki.ca_bundle)
        boxes.append(box)
        return Bed(box, pki, cloud_cert, name)
    yield make
    for box in reversed(boxes):
        box.close()


# --- how each row fails the agent -------------------------------------------------
# Each arranges the cloud, starts the program and returns (the cause in
# words, the moment the failing attempt began).

def name_unresolvable(bed):
    bed.unlist(bed.token_host)
    bed.serve()             # the cloud is there; only its name is not
    bed.start()
    return resolver_words(bed.box, bed.token_host), bed.started


def tunnel_name_unresolvable(bed):
    """The token and the endpoint come; the endpoint's name does not resolve."""
    bed.unlist(WS_DOMAIN)
    peer = bed.serve()
    bed.start()
    request = peer.wait_request("/api/ws-endpoint", timeout=WAIT)
    return resolver_words(bed.box, WS_DOMAIN), Moment.of(request.time)


def port_refused(bed):
    bed.start()             # nothing listens on port 443
    return os.strerror(errno.ECONNREFUSED), bed.started


def certificate_untrusted(bed):
    cert = make_server_cert(bed.pki, HOSTS, other_ca=True)
    bed.serve(cert)
    bed.start()
    return openssl_verify_words(cert.cert, bed.pki.ca_bundle), bed.started


def certificate_expired(bed):
    cert = make_server_cert(bed.pki, HOSTS, expired=True)
    bed.serve(cert)
    bed.start()
    return openssl_verify_words(cert.cert, bed.pki.ca_bundle), bed.started


def token_refused(bed):
    bed.serve(token=Response(401, "unknown device\n"))
    bed.start()
    return "401 Unauthorized", bed.started


def endpoint_unknown(bed):
    peer = bed.serve(endpoint=Response(404, "no such device\n"))
    bed.start()
    request = peer.wait_request("/api/ws-endpoint", timeout=WAIT)
    return "404 Not Found", Moment.of(request.time)


def endpoint_broken(bed):
    peer = bed.serve(endpoint=Response(500, "broken\n"))
    bed.start()
    request = peer.wait_request("/api/ws-endpoint", timeout=WAIT)
    return "500 Internal Server Error", Moment.of(request.time)


def upgrade_refused(bed):
    peer = bed.serve()
    peer.upgrade_policy = 403
    bed.start()
    request = peer.wait_request(lambda r: r.is_upgrade, timeout=WAIT)
    return "403 Forbidden", Moment.of(request.time)


def closed_by_the_cloud(code, reason, words):
    def arrange(bed):
        peer = bed.serve()
        bed.start()
        session = peer.wait_session(timeout=WAIT)
        session.hello()
        at = Moment.now()
        session.close(code, reason)
        return words, at
    return arrange


def silent_cloud(bed):
    peer = bed.serve()
    peer.auto_pong = False      # neither pongs nor anything else comes
    bed.start()
    session = peer.wait_session(timeout=WAIT)
    return f"no valid traffic for {IDLE_HANG_UP:.0f} s", Moment.of(session.request.time)


@dataclass(frozen=True)
class Row:
    service: str            # as the line names it
    stage: str
    labels: tuple           # the counter's service and stage labels
    next: str               # what the agent says it does next (a regex)
    arrange: Callable
    ends: bool = False      # the agent ends after it: no /ready to ask
    again: bool = True      # the same failure comes again within seconds
    earliest: float = 0.0   # the warning comes no sooner after the start
    within: float = TOLD_WITHIN


RETRY = r"next attempt in [12] s"           # the first pause: 1 s and its jitter
AFRESH = r"provisioning afresh in [0-2] s"  # the first refusal's second, less the run
NEW_ENDPOINT = r"new endpoint request in [1-6] s"
ENDS = r"no further attempt"                # the agent ends

SILENT = Row(WEBSOCKET, "no traffic", ("websocket", "silent"), NEW_ENDPOINT, silent_cloud,
             again=False, earliest=IDLE_HANG_UP - 10, within=IDLE_HANG_UP + TOLD_WITHIN)
ROWS = {
    "name-unresolvable": Row(TOKEN_SERVICE, "name resolution", ("token", "resolve"), RETRY,
                             name_unresolvable),
    "port-refused": Row(TOKEN_SERVICE, "TCP connect", ("token", "connect"), RETRY, port_refused),
    "certificate-untrusted": Row(TOKEN_SERVICE, "TLS", ("token", "tls"), RETRY,
                                 certificate_untrusted),
    "certificate-expired": Row(TOKEN_SERVICE, "TLS", ("token", "tls"), RETRY,
                               certificate_expired),
    "token-401": Row(TOKEN_SERVICE, "HTTP status", ("token", "http"), AFRESH, token_refused),
    "proxy-api-500": Row(PROXY_API, "HTTP status", ("proxy_api", "http"), RETRY,
                         endpoint_broken),
    "proxy-api-404": Row(PROXY_API, "HTTP status", ("proxy_api", "http"), ENDS,
                         endpoint_unknown, ends=True, again=False),
    "tunnel-name-unresolvable": Row(WEBSOCKET, "name resolution", ("websocket", "resolve"),
                                    NEW_ENDPOINT, tunnel_name_unresolvable),
    "upgrade-403": Row(WEBSOCKET, "upgrade", ("websocket", "upgrade"), AFRESH, upgrade_refused),
    "closed-with-code": Row(WEBSOCKET, "closed by the cloud", ("websocket", "closed"),
                            NEW_ENDPOINT, closed_by_the_cloud(
                                4003, "replaced by another device",
                                'code 4003 "replaced by another device"'), again=False),
    "closed-without-code": Row(WEBSOCKET, "closed by the cloud", ("websocket", "closed"),
                               NEW_ENDPOINT, closed_by_the_cloud(None, "", "no code"),
                               again=False),
}


def failed_line(service, host, stage, cause):
    return f"{service} {host}:{PORT}, {stage}: {cause}"


# --- the slow ones first, side by side (see above) ---------------------------------

def side_by_side(checks, timeout):
    """Runs each of {name: check()} on a thread of its own; fails naming
    every check that failed, with its traceback."""
    failures = {}

    def run(name, check):
        try:
            check()
        except BaseException:
            failures[name] = traceback.format_exc()
    threads = [threading.Thread(target=run, args=item, daemon=True, name=item[0])
               for item in checks.items()]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + timeout
    for thread in threads:
        thread.join(max(deadline - time.monotonic(), 0))
        if thread.is_alive():
            failures.setdefault(thread.name, f"still running after {timeout} s")
    if failures:
        pytest.fail("\n".join(f"--- {name}\n{text}" for name, text in failures.items()),
                    pytrace=False)


def test_silent_minute_and_twenty_attempts_side_by_side(make_bed):
    """The two causes that take a minute or more run at the same time, each
    in its own sandbox: the silent cloud on both programs, and twenty
    attempts of one cause on the command-line agent."""
    side_by_side({f"silent-minute-{name}": lambda name=name: check_row(make_bed(name), SILENT)
                  for name in PROGRAMS}
                 | {"twenty-attempts": lambda: check_twenty_attempts(make_bed("pontra-agent-cli"))},
                 timeout=200)


# --- each way of failing, on both programs ------------------------------------------

@pytest.mark.parametrize("name", PROGRAMS)
@pytest.mark.parametrize("row", list(ROWS))
def test_failed_attempt_is_told_with_host_stage_and_cause(make_bed, name, row):
    check_row(make_bed(name), ROWS[row])


def check_row(bed, row):
    cause, began = row.arrange(bed)
    agent = bed.agent
    expected = failed_line(row.service, bed.host(row.service), row.stage, cause)

    # The warning, soon after the attempt began.
    told = wait_log(agent, "warning", re.escape(f"Attempt failed: {expected}; ") + row.next,
                    timeout=began.mono + row.within - time.monotonic())
    told_at = time.monotonic()
    assert told_at - began.mono >= row.earliest, (told_at - began.mono, told)
    assert told.startswith(f"Attempt failed: {expected}; ")

    if row.ends:
        # Nothing to ask afterwards: the program ends on this answer.
        bed.stop()
        return

    # /ready: the same cause, and when.
    ready = bed.ready(lambda r: r.get("last_error") == expected, what=f"{expected!r}")
    at = ready["last_error_at"]
    assert isinstance(at, (int, float)) and not isinstance(at, bool), ready
    assert began.wall - 1 <= at <= time.time() + 1, (began.wall, at, ready)
    assert TOKEN not in json.dumps(ready), "the access token in /ready"

    # The counter of this service and stage, and of no other.
    counts = bed.failures()
    assert counts.get(row.labels, 0) >= 1, counts
    assert all(v == 0 for k, v in counts.items() if k != row.labels), counts
    if row.again:
        grown = bed.wait_failures(row.labels, counts[row.labels], timeout=WAIT)
        assert all(v == 0 for k, v in grown.items() if k != row.labels), grown
    bed.stop()


# --- one cause, twenty attempts ---------------------------------------------------

def check_twenty_attempts(bed):
    """The token service answers 503 twenty times: one or two lines for
    them, however many attempts, and the counter counts each attempt; a
    different cause is told at once, and so is the first one back."""
    busy = Response(503, "busy\n")
    peer = bed.serve(token=busy)
    agent = bed.start()
    cause = failed_line(TOKEN_SERVICE, bed.token_host, "HTTP status", "503 Service Unavailable")

    # 1 + 2 + 3 + 4 + 15 × 5 s of pauses, each up to a fifth longer.
    peer.wait_for(lambda: len(token_requests(peer)) >= 20, timeout=130,
                  what="twenty token requests")
    # Every attempt counted: the counter reaches the requests the token
    # service saw while the agent waits out its pause before the next.
    deadline = time.monotonic() + WAIT
    while True:
        asked = len(token_requests(peer))
        counted = bed.failures().get(("token", "http"), 0)
        if counted == asked == len(token_requests(peer)) or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    assert counted == asked >= 20, (counted, asked)
    told = [(level, text) for level, text in log_lines(agent)
            if text.startswith(("Attempt failed: ", "Still failing: "))]
    assert 1 <= len(told) <= 2, told
    assert told[0][0] == "warning", told
    assert re.fullmatch(re.escape(f"Attempt failed: {cause}; ") + RETRY, told[0][1]), told
    for level, text in told[1:]:
        assert level == "warning", told
        assert re.fullmatch(re.escape(f"Still failing: {cause} (") + r"\d+ attempts in \d+ min\); "
                            r"next attempt in [1-6] s", text), told
    ready = bed.ready(lambda r: r.get("last_error") == cause, what="the 503 as last error")
    assert time.time() - 10 <= ready["last_error_at"] <= time.time() + 1, ready

    # Another cause is another line at once, and the first cause again
    # too: each differs from the attempt before it.
    peer.script_http("/v1/token", [Response(500, "broken\n")], default=busy)
    other = failed_line(TOKEN_SERVICE, bed.token_host, "HTTP status", "500 Internal Server Error")
    agent.wait_output(re.escape(f"Attempt failed: {other}; next attempt in ") + r"[1-6] s$"
                      + r"[\s\S]*" + re.escape(f"Attempt failed: {cause}; next attempt in "),
                      timeout=WAIT)
    still = [text for _, text in log_lines(agent) if text.startswith("Still failing: ")]
    assert len(still) <= 1, still
    bed.stop()


# --- the first success after failures ------------------------------------------------

@pytest.mark.parametrize("name", PROGRAMS)
def test_success_after_failures_is_told_with_their_number(make_bed, name):
    """The token service answers 503 three times, the proxy API twice, the
    upgrade twice, then each answers: one warning per service for its
    failures (one cause each), then one info line per service that counts
    them, and no further failure."""
    bed = make_bed(name)
    busy = Response(503, "busy\n")
    peer = bed.serve(token_answers=[busy] * 3, endpoint_answers=[busy] * 2)
    upgrades = []

    def refuse_twice(request):
        upgrades.append(request)
        return 503 if len(upgrades) <= 2 else None
    peer.upgrade_policy = refuse_twice
    agent = bed.start()
    session = peer.wait_session(timeout=40)
    session.hello()

    asked = {TOKEN_SERVICE: token_requests(peer), PROXY_API: endpoint_requests(peer),
             WEBSOCKET: upgrades}
    for service, failed in ((TOKEN_SERVICE, 3), (PROXY_API, 2), (WEBSOCKET, 2)):
        host = bed.host(service)
        text = wait_log(agent, "info", re.escape(f"Connected: {service} {host}:{PORT} after "
                                                 f"{failed} failed attempts in ") + r"\d+ s",
                        timeout=WAIT)
        # The time from the first failure to the success, as the cloud saw
        # the requests come.
        requests = asked[service]
        assert [r.status for r in requests[:failed + 1]] == [503] * failed + [
            101 if service == WEBSOCKET else 200]
        span = requests[failed].time - requests[0].time
        took = int(re.search(r" in (\d+) s$", text).group(1))
        assert abs(took - span) <= 1.5, (text, span)
        stage = "upgrade" if service == WEBSOCKET else "HTTP status"
        cause = failed_line(service, host, stage, "503 Service Unavailable")
        told = [(level, t) for level, t in log_lines(agent)
                if t.startswith(("Attempt failed: " + cause, "Still failing: " + cause))]
        assert len(told) == 1 and told[0][0] == "warning", told

    # Nothing failed after the tunnel came up.
    lines = [t for _, t in log_lines(agent)]
    last = max(i for i, t in enumerate(lines) if t.startswith("Connected: tunnel WebSocket"))
    assert not [t for t in lines[last:] if t.startswith(("Attempt failed: ", "Still failing: "))], \
        lines[last:]
    assert [t.split(" after")[0] for t in lines if t.startswith("Connected: ")] == [
        f"Connected: {s} {bed.host(s)}:{PORT}" for s in (TOKEN_SERVICE, PROXY_API, WEBSOCKET)]
    bed.stop()
