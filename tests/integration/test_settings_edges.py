"""The settings at their edges, on the real programs in their sandbox (see
test_real_binary.py): trusted-certificate paths given relative to where the
program started or not usable at all, the arguments the parser passes over
named at start, a password the user gives kept out of every log, a forward
to an IPv6 address carrying data both ways, and the readiness and metrics
endpoint on IPv6 answering HEAD as well as GET.
"""

import json
import os
import re
import shutil
import signal
import socket
import time

import pytest

import netns
from cloud_peer import Response
from pki import make_server_cert
from services import EchoServer
from test_real_binary import (CAMERA_HOSTNAME, CLI_TOKEN_HOST, HOSTS, WAIT, device_cert,  # noqa: F401
                              echo_through_tunnel, keep_reading_syslog, program, provision, sandbox,
                              start_peer, stop_with_sigterm, token_requests)

FORWARD = "web:http:127.0.0.1:8080"
METRICS_PORT = 9101
ECHO_PORT = 7000


def untrusting_sandbox():
    """A sandbox whose system store is the machine's own bundle, which does
    not hold the test CA: only SSL_CERT_FILE can make the peer trusted."""
    reason = netns.available()
    if reason:
        pytest.fail(f"network namespaces unavailable: {reason}")
    box = netns.Sandbox(HOSTS, netns.SYSTEM_CA_BUNDLE)
    box.set_hostname(CAMERA_HOSTNAME)
    return box


@pytest.fixture
def plain_box():
    box = untrusting_sandbox()
    yield box
    box.close()


def trust_files(box, pki):
    """Below the sandbox's directory: trust/ca.pem (the test CA), an empty
    trust/hashed directory and a trust/empty.pem without a certificate."""
    trust = os.path.join(box.dir, "trust")
    os.makedirs(os.path.join(trust, "hashed"))
    shutil.copyfile(pki.ca_bundle, os.path.join(trust, "ca.pem"))
    with open(os.path.join(trust, "empty.pem"), "w") as f:
        f.write("no certificate here\n")
    return trust


# --- trusted-certificate paths ---------------------------------------------

@pytest.mark.parametrize("name", ["pontra-agent", "pontra-agent-cli"])
def test_relative_trust_paths_are_read_from_the_starting_directory(plain_box, pki, device_cert, name):
    """Both programs work from /; a relative SSL_CERT_FILE and SSL_CERT_DIR
    still name the files beside where they were started, and the test CA in
    that file is what makes the cloud trusted, all the way to the tunnel."""
    box = plain_box
    trust_files(box, pki)
    peer = start_peer(box, device_cert)
    provision(peer)
    args = ["-f", FORWARD] if name == "pontra-agent-cli" else []
    env = {"SSL_CERT_FILE": "trust/ca.pem", "SSL_CERT_DIR": "trust/hashed"}
    if name == "pontra-agent-cli":
        env["QEL_API_HOST"] = CLI_TOKEN_HOST
    agent = box.start(program(name), args, env=env, cwd=box.dir)
    session = peer.wait_session(timeout=WAIT)
    assert json.loads(session.wait_message().data)["forwards"]
    assert stop_with_sigterm(agent) == 0, agent.describe()
    assert "unusable" not in agent.stderr


UNUSABLE_TRUST = [
    # variable, value (relative to the sandbox's directory), the path named, the problem
    pytest.param("SSL_CERT_FILE", "trust/missing.pem", "trust/missing.pem", "No such file or directory",
                 id="file-missing"),
    pytest.param("SSL_CERT_FILE", "trust/hashed", "trust/hashed", "not a regular file", id="file-is-a-directory"),
    pytest.param("SSL_CERT_FILE", "trust/empty.pem", "trust/empty.pem", "holds no PEM certificate",
                 id="file-without-certificate"),
    pytest.param("SSL_CERT_DIR", "trust/hashed:trust/nowhere", "trust/nowhere", "No such file or directory",
                 id="second-directory-missing"),
    pytest.param("SSL_CERT_DIR", "trust/ca.pem", "trust/ca.pem", "Not a directory", id="directory-is-a-file"),
]


@pytest.mark.parametrize("name, status", [("pontra-agent", 255), ("pontra-agent-cli", 2)])
@pytest.mark.parametrize("variable, value, named, problem", UNUSABLE_TRUST)
def test_unusable_trust_path_is_refused_at_start(plain_box, pki, device_cert, name, status, variable, value,
                                                 named, problem):
    """Refused before any connection, with the absolute path named: the
    command-line agent as its other refused settings (2), the camera agent
    as its refused proxy or metrics settings (255)."""
    box = plain_box
    trust_files(box, pki)
    peer = start_peer(box, device_cert)
    provision(peer)
    args = ["-f", FORWARD] if name == "pontra-agent-cli" else []
    agent = box.start(program(name), args, env={variable: value, "QEL_API_HOST": CLI_TOKEN_HOST}, cwd=box.dir)
    assert agent.wait_exit(timeout=WAIT) == status, agent.describe()
    assert agent.stderr == f"unusable {variable} {os.path.join(box.dir, named)}: {problem}\n"
    assert peer.connections == 0
    assert box.syslog.texts() == []


def test_diagnosis_names_the_trust_path_that_is_set(plain_box, pki):
    """A certificate whose issuer is not in the SSL_CERT_FILE that is set:
    the advice names that file, not the variable to set."""
    box = plain_box
    trust_files(box, pki)
    peer = start_peer(box, make_server_cert(pki, HOSTS, other_ca=True))
    provision(peer)
    agent = box.start(program("pontra-agent-cli"), ["--diagnose", "-f", FORWARD],
                      env={"QEL_API_HOST": CLI_TOKEN_HOST, "SSL_CERT_FILE": "trust/ca.pem"}, cwd=box.dir)
    assert agent.wait_exit(timeout=WAIT) == 7, agent.describe()
    path = os.path.join(box.dir, "trust", "ca.pem")
    assert re.search(r"^\[FAIL\] token service: TLS: certificate refused: unable to get local issuer certificate",
                     agent.stdout, re.M), agent.describe()
    assert f"cipher order auto, trusting SSL_CERT_FILE {path}\n" in agent.stdout, agent.describe()
    assert f"the trusted certificates are those of SSL_CERT_FILE {path}" in agent.stdout, agent.describe()
    assert "point SSL_CERT_FILE" not in agent.stdout


# --- arguments passed over, and a given password -------------------------

def test_skipped_arguments_and_forwards_past_the_tenth_are_named(sandbox, device_cert):
    """Twelve forwards, a forward written without -f and a word after an
    unknown option: each is named on stderr (that word only counted, as it
    may be a secret), and the agent runs with the first ten."""
    sandbox.set_hostname(CAMERA_HOSTNAME)
    peer = start_peer(sandbox, device_cert)
    provision(peer)
    args = []
    for i in range(12):
        args += ["-f", f"f{i}:tcp:127.0.0.1:{7100 + i}"]
    args += ["web:http:127.0.0.1:80", "--tokn", "s3cret-w0rd"]
    agent = sandbox.start(program("pontra-agent-cli"), args, env={"QEL_API_HOST": CLI_TOKEN_HOST})
    session = peer.wait_session(timeout=WAIT)
    forwards = json.loads(session.wait_message().data)["forwards"]
    assert [f["name"] for f in forwards] == [f"f{i}" for i in range(10)]
    assert stop_with_sigterm(agent) == 0, agent.describe()
    lines = agent.stderr.splitlines()
    assert lines[:5] == [
        "ignored forward past the tenth: f10:tcp:127.0.0.1:7110",
        "ignored forward past the tenth: f11:tcp:127.0.0.1:7111",
        "ignored argument: web:http:127.0.0.1:80",
        "unknown option skipped: --tokn",
        "ignored argument 27, not shown: it follows an unknown option and may be its value",
    ], agent.describe()
    assert "s3cret-w0rd" not in agent.stderr + agent.stdout


PASSWORD = "Pa55-w0rd-of-the-user"


def assert_password_absent(*texts):
    for text in texts:
        assert PASSWORD.lower() not in text.lower(), f"the password was written out:\n{text}"


def test_given_password_reaches_the_token_service_and_no_log(sandbox, device_cert):
    """QEL_API_PASSWORD is the device's credential: it goes to the token
    service and nowhere else, at trace level, in the state logged on
    SIGUSR1, in the system log and in a diagnosis."""
    sandbox.set_hostname(CAMERA_HOSTNAME)
    peer = start_peer(sandbox, device_cert)
    provision(peer, token_answers=[Response(401, "unknown device\n")])
    keep_reading_syslog(sandbox)  # two cycles say more than its socket queues
    env = {"QEL_API_HOST": CLI_TOKEN_HOST, "QEL_API_PASSWORD": PASSWORD, "SPDLOG_LEVEL": "trace"}
    agent = sandbox.start(program("pontra-agent-cli"), ["-f", FORWARD, "--debug"], env=env)
    peer.wait_session(timeout=WAIT)
    assert [r.get_all("Authorization") for r in token_requests(peer)][-1] == [PASSWORD.upper()]
    agent.signal(signal.SIGUSR1)
    agent.wait_output(r"info\s+state: .*websocket: established 1 times", timeout=WAIT)
    assert stop_with_sigterm(agent) == 0, agent.describe()
    syslog = sandbox.syslog.texts()
    assert "MAC Address: (given in QEL_API_PASSWORD, not shown)" in syslog
    assert_password_absent(agent.stdout, agent.stderr, "\n".join(syslog))

    provision(peer)
    diagnosis = sandbox.start(program("pontra-agent-cli"), ["--diagnose", "-f", FORWARD], env=env)
    diagnosis.wait_exit(timeout=WAIT)
    assert "token service" in diagnosis.stdout, diagnosis.describe()
    assert_password_absent(diagnosis.stdout, diagnosis.stderr)


# --- IPv6 at the edges ------------------------------------------------------

def ipv6_listener(box, port):
    """A TCP socket of the sandbox bound to [::1]:port, not yet listening."""
    with box.netns.entered():
        sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("::1", port))
    return sock


def test_forward_to_an_ipv6_address_carries_data_both_ways(sandbox, device_cert):
    """-f with [::1]: the hello announces the address without brackets
    (the IPv4 forward beside it as ever), and the local connection reaches
    a service that listens on ::1 alone."""
    sandbox.set_hostname(CAMERA_HOSTNAME)
    peer = start_peer(sandbox, device_cert)
    provision(peer)
    echo6 = EchoServer(listener=ipv6_listener(sandbox, ECHO_PORT)).start()
    sandbox.add_cleanup(echo6.stop)
    echo4 = EchoServer(listener=sandbox.listener(ECHO_PORT + 1)).start()
    sandbox.add_cleanup(echo4.stop)
    agent = sandbox.start(program("pontra-agent-cli"),
                          ["-f", f"v6:tcp:[::1]:{ECHO_PORT}", "-f", f"v4:tcp:127.0.0.1:{ECHO_PORT + 1}"],
                          env={"QEL_API_HOST": CLI_TOKEN_HOST})
    session = peer.wait_session(timeout=WAIT)
    hello = session.wait_message().data
    assert json.loads(hello)["forwards"] == [
        {"name": "v6", "protocol": "tcp", "host": "::1", "port": ECHO_PORT},
        {"name": "v4", "protocol": "tcp", "host": "127.0.0.1", "port": ECHO_PORT + 1}]
    assert b'{"name":"v4","protocol":"tcp","host":"127.0.0.1","port":7001}' in hello
    assert echo_through_tunnel(session, 3, 0, 300_000, seed=6)
    assert echo_through_tunnel(session, 4, 1, 100_000, seed=4)
    assert len(echo6.conns) == 1 and echo6.conns[0].bytes_in == 300_000
    assert stop_with_sigterm(agent) == 0, agent.describe()


def test_diagnosis_checks_a_forward_to_an_ipv6_address(sandbox, device_cert):
    sandbox.set_hostname(CAMERA_HOSTNAME)
    peer = start_peer(sandbox, device_cert)
    provision(peer)
    echo6 = EchoServer(listener=ipv6_listener(sandbox, ECHO_PORT)).start()
    sandbox.add_cleanup(echo6.stop)
    agent = sandbox.start(program("pontra-agent-cli"),
                          ["--diagnose", "-f", f"v6:tcp:[::1]:{ECHO_PORT}", "-f", f"gone:tcp:[::1]:{ECHO_PORT + 1}"],
                          env={"QEL_API_HOST": CLI_TOKEN_HOST})
    assert agent.wait_exit(timeout=WAIT) == 11, agent.describe()
    assert re.search(rf"^\[ OK \] forward v6: TCP connect: \[::1\]:{ECHO_PORT} open", agent.stdout, re.M), \
        agent.describe()
    assert re.search(rf"^\[FAIL\] forward gone: TCP connect: \[::1\]:{ECHO_PORT + 1} refused", agent.stdout, re.M)
    echo6.wait_connections(1)


def exchange(box, requests):
    """Sends the (method, path) requests at once on one connection to
    [::1]:METRICS_PORT and reads their answers, each (status, headers,
    body): a HEAD's answer has no body, whatever its Content-Length says."""
    with box.netns.entered():
        sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    sock.settimeout(5.0)
    try:
        sock.connect(("::1", METRICS_PORT))
        sock.sendall("".join(f"{method} {path} HTTP/1.1\r\nHost: [::1]\r\n\r\n"
                             for method, path in requests).encode())
        data = b""
        got = []
        for method, _ in requests:
            while b"\r\n\r\n" not in data:
                chunk = sock.recv(65536)
                assert chunk, f"closed before an answer's head: {data!r}"
                data += chunk
            head, _, data = data.partition(b"\r\n\r\n")
            lines = head.decode().split("\r\n")
            headers = dict((k.strip().lower(), v.strip()) for k, _, v in
                           (line.partition(":") for line in lines[1:]))
            length = 0 if method == "HEAD" else int(headers["content-length"])
            while len(data) < length:
                chunk = sock.recv(65536)
                assert chunk, "closed in the middle of a body"
                data += chunk
            got.append((int(lines[0].split()[1]), headers, data[:length].decode()))
            data = data[length:]
        return got
    finally:
        sock.close()


def wait_ready_on_ipv6(box):
    """Polls /ready on [::1] until it answers 200, within WAIT."""
    deadline = time.monotonic() + WAIT
    last = None
    while time.monotonic() < deadline:
        try:
            (status, _, body), = exchange(box, [("GET", "/ready")])
            if status == 200:
                return
            last = body
        except (ConnectionRefusedError, socket.timeout) as exc:
            last = exc
        time.sleep(0.05)
    raise AssertionError(f"/ready never answered 200 on [::1]; last: {last!r}")


@pytest.mark.parametrize("path, status, kind", [("/ready", 200, "application/json"),
                                                ("/metrics", 200, "text/plain; version=0.0.4"),
                                                ("/nothing", 404, "text/plain")])
def test_metrics_on_ipv6_answer_head_as_get_without_the_body(sandbox, device_cert, path, status, kind):
    sandbox.set_hostname(CAMERA_HOSTNAME)
    peer = start_peer(sandbox, device_cert)
    provision(peer)
    agent = sandbox.start(program("pontra-agent-cli"), ["-f", FORWARD, "--metrics", f"[::1]:{METRICS_PORT}"],
                          env={"QEL_API_HOST": CLI_TOKEN_HOST})
    peer.wait_session(timeout=WAIT)
    agent.wait_output(rf"Readiness and metrics at http://\[::1\]:{METRICS_PORT}/ready and /metrics")
    wait_ready_on_ipv6(sandbox)
    # HEAD, then GET on the same connection: the GET's answer comes right
    # after the HEAD's headers, so no body was sent for the HEAD.
    head, get = exchange(sandbox, [("HEAD", path), ("GET", path)])
    assert head[0] == get[0] == status
    assert head[2] == ""
    assert head[1]["content-type"].startswith(kind) and head[1]["content-type"] == get[1]["content-type"]
    assert head[1]["cache-control"] == get[1]["cache-control"] == "no-store"
    assert int(head[1]["content-length"]) > 0
    if path != "/metrics":
        # /metrics counts bytes that may move between the two requests.
        assert int(head[1]["content-length"]) == len(get[2].encode())
    assert stop_with_sigterm(agent) == 0, agent.describe()
