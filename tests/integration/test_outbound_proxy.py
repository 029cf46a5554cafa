"""Every connection of the agent through an outbound HTTP proxy.

The programs run as built in their network namespace (netns.py) with a real
proxy beside them: Debian's tinyproxy, started by the test on a loopback
port of the namespace with a throwaway configuration, running as `nobody`.
Where the test says so, an nftables rule in the namespace lets only that
user reach the cloud's port, so nothing but the proxy can carry the agent's
connections. A proxy that misbehaves is scripted (services.ScriptedHttpProxy).
"""

import base64
import grp
import os
import pwd
import re
import shutil
import socket
import subprocess
import sys
import time
import urllib.request

import pytest

import netns
from services import ScriptedHttpProxy, pattern
from test_faults import poll_until
from test_real_binary import (  # noqa: F401  (sandbox, device_cert: fixtures)
    API_HOST, CAMERA_HOSTNAME, CAMERA_MAC, CAMERA_SERIAL, CLI_TOKEN_HOST, TOKEN, TOKEN_HOST, WAIT,
    WS_DOMAIN, cycle_lines, device_cert, echo_server, echo_through_tunnel, fetch_through_tunnel,
    page_server, program, provision, sandbox, sha, start_peer, stop_with_sigterm, token_requests)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "devcloud"))
from dev_cloud import DevCloud  # noqa: E402
from cloud_peer import CloudPeer  # noqa: E402
from pki import make_server_cert  # noqa: E402

PROXY_PORT = 3128
PROXY_USER = "camera7"
PROXY_PASSWORD = "Pr0xy-s3cret-w0rd"
NOBODY = pwd.getpwnam("nobody")
CONNECT_RE = re.compile(r"Request \(file descriptor \d+\): CONNECT (\S+) HTTP/1\.1")


# --- the proxy and the namespace --------------------------------------------

class TinyProxy:
    """tinyproxy in the sandbox, on 127.0.0.1:port, logging to its stdout."""

    def __init__(self, box, port=PROXY_PORT, basic_auth=None):
        binary = shutil.which("tinyproxy", path=netns.SEARCH_PATH)
        if binary is None:
            pytest.fail("tinyproxy is not installed (./dev setup installs it)")
        conf = os.path.join(box.dir, f"tinyproxy-{port}.conf")
        lines = [f"User {NOBODY.pw_name}", f"Group {grp.getgrgid(NOBODY.pw_gid).gr_name}",
                 f"Port {port}", "Listen 127.0.0.1", "Timeout 30", "LogLevel Connect",
                 "MaxClients 20", "ConnectPort 443"]
        if basic_auth:
            lines.append("BasicAuth {} {}".format(*basic_auth))
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.process = box.start(binary, ["-d", "-c", conf])
        poll_until(lambda: listening(box, port), WAIT, f"tinyproxy on port {port}")

    def connects(self):
        """The CONNECT targets in its log, in order."""
        return CONNECT_RE.findall(self.process.stdout)


def listening(box, port):
    with box.netns.entered():
        sock = socket.socket()
    with sock:
        return sock.connect_ex(("127.0.0.1", port)) == 0


def only_the_proxy_reaches_the_cloud(box, port=443):
    """An nftables rule of the namespace: connections to the cloud's port
    are reset unless they come from the proxy's user."""
    rules = ("table inet pontra_proxy_test {\n"
             " chain output {\n"
             "  type filter hook output priority 0; policy accept;\n"
             f"  tcp dport {port} meta skuid != {NOBODY.pw_uid} reject with tcp reset\n"
             " }\n"
             "}\n")
    subprocess.run(["ip", "netns", "exec", box.netns.name, "nft", "-f", "-"], input=rules,
                   text=True, capture_output=True, check=True, timeout=WAIT)
    # The arrangement holds: a direct connection from here is refused.
    with box.netns.entered():
        sock = socket.socket()
    with sock, pytest.raises(ConnectionRefusedError):
        sock.settimeout(WAIT)
        sock.connect(("127.0.0.1", port))


def start_dev_cloud(box, cert):
    """The development cloud on port 443 of the sandbox, as CLI_TOKEN_HOST;
    its forward ports are on the host's loopback."""
    cloud = DevCloud(cert.cert, cert.key, 443, CLI_TOKEN_HOST, sock=box.listener(443)).start()
    box.add_cleanup(cloud.stop)
    return cloud


def forward_ports(cloud, serial, names):
    def ports():
        agent = cloud.agents.get(serial)
        if agent and all(name in agent.ports for name in names):
            return [agent.ports[name] for name in names]
        return None
    return poll_until(ports, WAIT, f"the forwards {names} of {serial}")


def fetch(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=WAIT) as answer:
        return answer.read()


def start_cli(box, args, env, serial):
    return box.start(program("pontra-agent-cli"), ["--serial", serial, *args],
                     env={"QEL_API_HOST": CLI_TOKEN_HOST, **env})


def assert_never_shown(box, agent, *secrets):
    outputs = (("stdout", agent.stdout), ("stderr", agent.stderr),
               ("syslog", "\n".join(box.syslog.texts())))
    for secret in secrets:
        for where, text in outputs:
            assert secret not in text, f"a secret reached the agent's {where}"


def basic(user, password):
    return base64.b64encode(f"{user}:{password}".encode()).decode()


# --- end to end through tinyproxy -------------------------------------------

PROXY_SETTINGS = [
    # The environment, with http_proxy naming a port where nothing listens:
    # it must not be used.
    pytest.param(None, lambda url: ([], {"https_proxy": url, "http_proxy": "http://127.0.0.1:9"}),
                 id="https_proxy"),
    pytest.param(None, lambda url: ([], {"HTTPS_PROXY": url}), id="HTTPS_PROXY"),
    # The option wins over a useless proxy in the environment.
    pytest.param(None, lambda url: (["--proxy", url], {"https_proxy": "http://127.0.0.1:9"}),
                 id="option-wins"),
    pytest.param((PROXY_USER, PROXY_PASSWORD), lambda url: ([], {"https_proxy": url}),
                 id="right-password"),
]


@pytest.mark.parametrize("auth, configure", PROXY_SETTINGS)
def test_cli_agent_reaches_the_cloud_only_through_the_proxy(sandbox, device_cert, auth, configure):
    proxy = TinyProxy(sandbox, basic_auth=auth)
    only_the_proxy_reaches_the_cloud(sandbox)
    cloud = start_dev_cloud(sandbox, device_cert)
    page = pattern(20_000, seed=3)
    big = pattern(10 * 1024 * 1024, seed=4)
    page_server(sandbox, 8080, page)
    page_server(sandbox, 8081, big)
    credentials = f"{auth[0]}:{auth[1]}@" if auth else ""
    args, env = configure(f"http://{credentials}127.0.0.1:{PROXY_PORT}")

    agent = start_cli(sandbox, ["-f", "web:http:127.0.0.1:8080", "-f", "files:http:127.0.0.1:8081",
                                *args], env, "PROXIED0001")
    web, files = forward_ports(cloud, "PROXIED0001", ["web", "files"])
    assert sha(fetch(web, "/index.html")) == sha(page)
    assert sha(fetch(files, "/big.bin")) == sha(big)

    # Token service, proxy API and WebSocket: one CONNECT each, to the real
    # host (the TLS inside was checked against that name, with the test CA).
    assert proxy.connects() == [f"{CLI_TOKEN_HOST}:443"] * 3
    assert agent.stdout.count(f"Connecting through the HTTP proxy 127.0.0.1:{PROXY_PORT}") == 1
    assert stop_with_sigterm(agent) == 0, agent.describe()
    assert_never_shown(sandbox, agent, PROXY_PASSWORD, basic(PROXY_USER, PROXY_PASSWORD))


def test_wrong_proxy_password_is_retried_without_a_fresh_start(sandbox, device_cert):
    proxy = TinyProxy(sandbox, basic_auth=(PROXY_USER, PROXY_PASSWORD))
    only_the_proxy_reaches_the_cloud(sandbox)
    cloud = start_dev_cloud(sandbox, device_cert)
    wrong = "Wr0ng-pa55word"

    agent = start_cli(sandbox, ["-f", "web:http:127.0.0.1:8080"],
                      {"https_proxy": f"http://{PROXY_USER}:{wrong}@127.0.0.1:{PROXY_PORT}"},
                      "WRONGPASS01")
    # Retried on the token request's back-off (1, 2, ... s), all in one run.
    poll_until(lambda: len(proxy.connects()) >= 3, WAIT, "three CONNECTs")
    assert agent.running()
    assert set(proxy.connects()) == {f"{CLI_TOKEN_HOST}:443"}
    failures = re.findall(r"\berror\s+Proxy authentication failed at 127\.0\.0\.1:3128 \(HTTP 40[17]\)",
                          agent.stdout)
    assert len(failures) == 1, agent.describe()
    assert cloud.peer.requests == []
    assert sandbox.syslog.texts() == ["Start Application",
                                      *cycle_lines("WRONGPASS01", "WR:ON:GP:AS:S0:1")]
    assert stop_with_sigterm(agent) == 0, agent.describe()
    assert_never_shown(sandbox, agent, wrong, basic(PROXY_USER, wrong))


# --- no_proxy ---------------------------------------------------------------

PROXY_URL = f"http://127.0.0.1:{PROXY_PORT}"
NO_PROXY_CASES = [
    pytest.param({"https_proxy": PROXY_URL, "no_proxy": "*"}, [], id="star"),
    pytest.param({"https_proxy": PROXY_URL, "NO_PROXY": ".test"}, [], id="domain-suffix"),
    # Only the proxy API is reached directly: the two others go through.
    pytest.param({"https_proxy": PROXY_URL, "no_proxy": f"example.org, {API_HOST}"},
                 [f"{CLI_TOKEN_HOST}:443", f"{WS_DOMAIN}:443"], id="one-host"),
    # http_proxy alone changes nothing: every connection is HTTPS.
    pytest.param({"http_proxy": PROXY_URL}, [], id="http_proxy-alone"),
]


@pytest.mark.parametrize("env, through_proxy", NO_PROXY_CASES)
def test_no_proxy_hosts_are_reached_directly(sandbox, device_cert, env, through_proxy):
    proxy = TinyProxy(sandbox)
    peer = start_peer(sandbox, device_cert)
    provision(peer)
    agent = start_cli(sandbox, ["-f", "web:http:127.0.0.1:8080"], env, "DIRECT00001")
    session = peer.wait_session(timeout=WAIT)
    assert session.hello()["forwards"][0]["name"] == "web"
    assert proxy.connects() == through_proxy
    assert stop_with_sigterm(agent) == 0, agent.describe()


# --- a proxy that misbehaves --------------------------------------------------

MISBEHAVIOURS = ["close-mid-answer", "garbage", "long-head", 502]


def relaying_except(box, host, what):
    def behaviour(target):
        return what if target == f"{host}:443" else "relay"

    def upstream(target):
        with box.netns.entered():
            return socket.create_connection(("127.0.0.1", int(target.rsplit(":", 1)[1])), WAIT)
    return behaviour, upstream


def start_camera_behind(box, behaviour, upstream=None,
                        proxy_url=f"http://127.0.0.1:{PROXY_PORT}"):
    """A scripted proxy on PROXY_PORT and the camera agent using it."""
    proxy = ScriptedHttpProxy(behaviour, upstream, listener=box.listener(PROXY_PORT)).start()
    box.add_cleanup(proxy.stop)
    box.set_hostname(CAMERA_HOSTNAME)
    agent = box.start(program("pontra-agent"), env={"https_proxy": proxy_url})
    return proxy, agent


@pytest.mark.parametrize("connection, host", [("token", TOKEN_HOST), ("websocket", WS_DOMAIN)])
@pytest.mark.parametrize("what", MISBEHAVIOURS)
def test_misbehaving_proxy_is_a_retried_failure(sandbox, device_cert, connection, host, what):
    peer = start_peer(sandbox, device_cert)
    provision(peer)
    proxy, agent = start_camera_behind(sandbox, *relaying_except(sandbox, host, what))
    proxy.wait_targets(3, timeout=WAIT, target=f"{host}:443")
    assert agent.running()
    assert peer.sessions == []
    if connection == "token":
        assert peer.requests == []
    else:
        assert [r.status for r in token_requests(peer)] == [200]
    # One run all along: the failures were retried, not restarted.
    assert sandbox.syslog.texts() == ["Start Application", *cycle_lines(CAMERA_SERIAL, CAMERA_MAC)]
    assert re.search(r"\bwarn\w*\s+Attempt failed: \S.* " + re.escape(host) +
                     r":443, TCP connect: proxy 127\.0\.0\.1:3128\b", agent.stdout), agent.describe()
    assert stop_with_sigterm(agent) == 0, agent.describe()


@pytest.mark.parametrize("connection, host", [("token", TOKEN_HOST), ("websocket", WS_DOMAIN)])
def test_tls_inside_the_proxy_tunnel_is_checked_against_the_real_host(sandbox, pki, device_cert,
                                                                      connection, host):
    """A proxy that hands the tunnel to another server: its certificate is
    valid (the test CA) but for another name, and the agent must refuse it,
    whatever name the proxy itself has."""
    peer = start_peer(sandbox, device_cert)
    provision(peer)
    impostor_cert = make_server_cert(pki, ["impostor.pontra.test", "127.0.0.1"])
    impostor = CloudPeer(impostor_cert.cert, impostor_cert.key, sock=sandbox.listener(8443)).start()
    sandbox.add_cleanup(impostor.stop)

    def upstream(target):
        port = 8443 if target == f"{host}:443" else 443
        with sandbox.netns.entered():
            return socket.create_connection(("127.0.0.1", port), WAIT)
    proxy, agent = start_camera_behind(sandbox, lambda target: "relay", upstream)
    proxy.wait_targets(3, timeout=WAIT, target=f"{host}:443")
    assert agent.running()
    # The impostor's TLS was refused before any request or upgrade.
    assert impostor.requests == [] and impostor.sessions == []
    assert peer.sessions == []
    if connection == "websocket":
        assert [r.status for r in token_requests(peer)] == [200]
    assert sandbox.syslog.texts() == ["Start Application", *cycle_lines(CAMERA_SERIAL, CAMERA_MAC)]
    assert stop_with_sigterm(agent) == 0, agent.describe()


def test_proxy_407_is_logged_once_and_retried(sandbox, device_cert):
    peer = start_peer(sandbox, device_cert)
    provision(peer)
    proxy, agent = start_camera_behind(
        sandbox, lambda target: 407,
        proxy_url=f"http://cam:{PROXY_PASSWORD}@127.0.0.1:{PROXY_PORT}")
    proxy.wait_targets(3, timeout=WAIT)
    assert all(head.endswith(f"Proxy-Authorization: Basic {basic('cam', PROXY_PASSWORD)}")
               for head in proxy.heads)
    assert agent.running()
    assert len(re.findall(r"\berror\s+Proxy authentication failed at 127\.0\.0\.1:3128 \(HTTP 407\)",
                          agent.stdout)) == 1, agent.describe()
    assert peer.connections == 0
    assert sandbox.syslog.texts() == ["Start Application", *cycle_lines(CAMERA_SERIAL, CAMERA_MAC)]
    assert stop_with_sigterm(agent) == 0, agent.describe()
    assert_never_shown(sandbox, agent, PROXY_PASSWORD, basic("cam", PROXY_PASSWORD))


# --- the camera agent -------------------------------------------------------

def test_camera_agent_provisions_and_carries_bytes_through_the_proxy(sandbox, device_cert):
    sandbox.set_hostname(CAMERA_HOSTNAME)
    proxy = TinyProxy(sandbox, basic_auth=(PROXY_USER, PROXY_PASSWORD))
    only_the_proxy_reaches_the_cloud(sandbox)
    peer = start_peer(sandbox, device_cert)
    provision(peer)
    page = page_server(sandbox, 80, pattern(300_000, seed=9))
    echo_server(sandbox, 554)

    agent = sandbox.start(program("pontra-agent"), env={
        "https_proxy": f"http://{PROXY_USER}:{PROXY_PASSWORD}@127.0.0.1:{PROXY_PORT}"})
    session = peer.wait_session(timeout=WAIT)
    assert session.request.sni == WS_DOMAIN
    assert session.request.get("Authorization") == TOKEN
    status, body = fetch_through_tunnel(session, 1, 0, "/snapshot.jpg")
    assert status == "HTTP/1.0 200 OK"
    assert sha(body) == sha(page.body)
    assert echo_through_tunnel(session, 2, 1, 256 * 1024, seed=10)

    (token_request,) = token_requests(peer)
    assert token_request.sni == TOKEN_HOST
    assert token_request.get_all("Authorization") == [CAMERA_MAC]
    assert proxy.connects() == [f"{TOKEN_HOST}:443", f"{API_HOST}:443", f"{WS_DOMAIN}:443"]
    assert stop_with_sigterm(agent) == 0, agent.describe()
    assert_never_shown(sandbox, agent, PROXY_PASSWORD, basic(PROXY_USER, PROXY_PASSWORD), TOKEN)


# --- unusable settings ------------------------------------------------------

UNUSABLE = [
    pytest.param(["--proxy", "https://127.0.0.1:3128"], {}, "--proxy",
                 "only http:// proxies are supported",
                 id="https-scheme"),
    pytest.param([], {"https_proxy": f"http://u:{PROXY_PASSWORD}@:3128"}, "https_proxy",
                 "no proxy host", id="no-host"),
    pytest.param([], {"HTTPS_PROXY": f"http://u:{PROXY_PASSWORD}@proxy.test:99999"}, "HTTPS_PROXY",
                 "the port must be a number from 1 to 65535", id="bad-port"),
    pytest.param(["--proxy"], {}, None, None, id="option-without-value"),
]


@pytest.mark.parametrize("args, env, source, problem", UNUSABLE)
def test_unusable_proxy_is_refused_at_start(sandbox, device_cert, args, env, source, problem):
    peer = start_peer(sandbox, device_cert)
    provision(peer)
    agent = start_cli(sandbox, ["-f", "web:http:127.0.0.1:8080", *args], env, "UNUSABLE001")
    assert agent.wait_exit(timeout=WAIT) > 0, agent.describe()
    if source:
        assert agent.stderr == (f"unusable proxy URL in {source} ({problem}): expected "
                                "http://[user:password@]host:port\n")
    else:
        assert agent.stderr == "proxy format: --proxy http://[user:password@]host:port\n"
    assert sandbox.syslog.texts() == []
    assert peer.connections == 0
    assert_never_shown(sandbox, agent, PROXY_PASSWORD)


def test_camera_agent_refuses_an_unusable_proxy(sandbox, device_cert):
    sandbox.set_hostname(CAMERA_HOSTNAME)
    peer = start_peer(sandbox, device_cert)
    provision(peer)
    agent = sandbox.start(program("pontra-agent"), env={"https_proxy": "socks5://127.0.0.1:1080"})
    assert agent.wait_exit(timeout=WAIT) == 255, agent.describe()
    assert agent.stderr == ("unusable proxy URL in https_proxy (only http:// proxies are supported): "
                            "expected http://[user:password@]host:port\n")
    assert peer.connections == 0
