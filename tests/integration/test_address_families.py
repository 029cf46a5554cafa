"""Cloud names that resolve to an IPv6 address the network does not carry
before a working IPv4 one, and names that stop resolving while the tunnel
is up: the agent races the two families (IPv4 250 ms after IPv6) for every
host it connects to, and reaches a host whose name no longer resolves at
the address that last worked for it.

The camera agent runs as built in its namespace (netns.py). IPv6 is "dark"
the way a router that announces IPv6 and does not carry it is: an address
of 2001:db8::/32 on the namespace's lo, first in the hosts file for every
cloud name, its packets dropped by nftables.
"""

import re
import socket
import subprocess
import time

import pytest

import netns
from test_faults import poll_until
from test_health import http_get
from test_outbound_proxy import TinyProxy, PROXY_PORT, start_dev_cloud, start_cli, forward_ports, fetch
from test_real_binary import (  # noqa: F401  (device_cert: a fixture)
    CAMERA_HOSTNAME, CLI_TOKEN_HOST, HOSTS, WAIT, WS_DOMAIN, API_HOST, TOKEN_HOST, device_cert,
    echo_server, echo_through_tunnel, page_server, program, provision, sha, start_peer, stop_with_sigterm)
from cloud_peer import CloudPeer
from services import pattern

DARK_V6 = "2001:db8::a"
PROXY_HOST = "proxy.pontra.test"
METRICS_PORT = 9100
RETRY_PAUSE = 1.0 * 1.2      # the first retry pause, up to 20 % longer


def dark_ipv6(box):
    """DARK_V6 on the namespace's lo, every packet toward it dropped."""
    subprocess.run(["ip", "-n", box.netns.name, "addr", "add", f"{DARK_V6}/128", "dev", "lo", "nodad"],
                   check=True, capture_output=True, timeout=WAIT)
    rules = ("table inet pontra_dark_v6 {\n"
             " chain output {\n"
             "  type filter hook output priority 0; policy accept;\n"
             f"  ip6 daddr {DARK_V6} drop\n"
             " }\n"
             "}\n")
    subprocess.run(["ip", "netns", "exec", box.netns.name, "nft", "-f", "-"], input=rules,
                   text=True, capture_output=True, check=True, timeout=WAIT)


@pytest.fixture
def dark_sandbox(pki):
    reason = netns.available()
    if reason:
        pytest.fail(f"network namespaces unavailable: {reason}")
    box = netns.Sandbox(HOSTS + (PROXY_HOST,), pki.ca_bundle, addresses=(DARK_V6, "127.0.0.1"))
    try:
        dark_ipv6(box)
    except Exception:
        box.close()
        raise
    yield box
    box.close()


def names_gone(box):
    """Every cloud name stops resolving; the file is rewritten in place, so
    the program's bind mount sees it."""
    with open(box.hosts_file, "w") as f:
        f.write("127.0.0.1 localhost\n")


def test_tunnel_comes_up_at_once_when_ipv6_is_dark(dark_sandbox, device_cert):
    dark_sandbox.set_hostname(CAMERA_HOSTNAME)
    peer = start_peer(dark_sandbox, device_cert)
    provision(peer)
    echo_server(dark_sandbox, 554)

    started = time.monotonic()
    agent = dark_sandbox.start(program("pontra-agent"))
    session = peer.wait_session(timeout=WAIT)
    session.hello(timeout=WAIT)
    up_after = time.monotonic() - started
    # Three hosts one after the other (token service, proxy API, tunnel),
    # IPv4 250 ms after IPv6 for each: about 1 s with the program's start.
    assert up_after < 1.5, f"tunnel up {up_after:.2f} s after the start\n{agent.describe()}"
    assert session.request.sni == WS_DOMAIN
    assert echo_through_tunnel(session, 1, 1, 64 * 1024, seed=21)

    # Again after the cloud drops it: the retry pause, then the same.
    dropped = time.monotonic()
    session.drop()
    second = peer.wait_session(timeout=WAIT)
    second.hello(timeout=WAIT)
    back_after = time.monotonic() - dropped
    assert back_after < 1.0 + RETRY_PAUSE + 0.5, f"back {back_after:.2f} s after the drop\n{agent.describe()}"
    assert echo_through_tunnel(second, 2, 1, 64 * 1024, seed=22)
    assert stop_with_sigterm(agent) == 0, agent.describe()


def metric(box, name):
    _, _, text = http_get(box, "/metrics", port=METRICS_PORT)
    match = re.search(rf"^{name} (\d+)$", text, re.M)
    assert match, f"{name} not on the metrics page:\n{text}"
    return int(match.group(1))


def test_names_gone_the_tunnel_comes_back_on_the_last_good_addresses(dark_sandbox, device_cert):
    dark_sandbox.set_hostname(CAMERA_HOSTNAME)
    peer = start_peer(dark_sandbox, device_cert)
    provision(peer)
    echo_server(dark_sandbox, 554)
    agent = dark_sandbox.start(program("pontra-agent"), env={"PONTRA_METRICS": str(METRICS_PORT)})
    session = peer.wait_session(timeout=WAIT)
    session.hello(timeout=WAIT)
    assert metric(dark_sandbox, "pontra_agent_last_good_address_uses_total") == 0

    names_gone(dark_sandbox)
    dropped = time.monotonic()
    session.drop()
    second = peer.wait_session(timeout=WAIT)
    second.hello(timeout=WAIT)
    back_after = time.monotonic() - dropped
    assert back_after < 1.0 + RETRY_PAUSE + 1.0, f"back {back_after:.2f} s after the drop\n{agent.describe()}"
    assert echo_through_tunnel(second, 1, 1, 64 * 1024, seed=23)

    # The name is still the TLS server name and the name the certificate
    # was checked against, for the proxy API's request and the WebSocket.
    assert second.request.sni == WS_DOMAIN
    endpoint = [r for r in peer.requests if r.route == "/api/ws-endpoint"]
    assert len(endpoint) == 2 and endpoint[1].sni == API_HOST
    assert endpoint[1].get("Host").split(":")[0] == API_HOST
    # IPv4 won the first time: the kept address is the working one.
    for host in (API_HOST, WS_DOMAIN):
        assert re.search(rf"\bwarning\s+{re.escape(host)} does not resolve: connecting to 127\.0\.0\.1,",
                         agent.stdout), agent.describe()
    assert metric(dark_sandbox, "pontra_agent_last_good_address_uses_total") == 2
    assert stop_with_sigterm(agent) == 0, agent.describe()


def test_names_gone_without_a_kept_address_fail_as_before(dark_sandbox, device_cert):
    """A name that never resolved has nothing kept: the attempt fails and is
    retried on the back-off until the name resolves again."""
    dark_sandbox.set_hostname(CAMERA_HOSTNAME)
    peer = start_peer(dark_sandbox, device_cert)
    provision(peer)
    hosts = open(dark_sandbox.hosts_file).read()
    names_gone(dark_sandbox)
    agent = dark_sandbox.start(program("pontra-agent"), env={"PONTRA_METRICS": str(METRICS_PORT)})
    agent.wait_output(rf"Attempt failed: token service {re.escape(TOKEN_HOST)}:443, name resolution: ",
                      timeout=WAIT)
    # The same cause again is counted, not logged again.
    resolve_failures = 'pontra_agent_attempt_failures_total{service="token",stage="resolve"}'
    deadline = time.monotonic() + WAIT
    while metric(dark_sandbox, re.escape(resolve_failures)) < 2:
        assert time.monotonic() < deadline, agent.describe()
        time.sleep(0.2)
    assert agent.stdout.count("Attempt failed: token service") == 1, agent.describe()
    assert peer.requests == []
    with open(dark_sandbox.hosts_file, "w") as f:
        f.write(hosts)
    session = peer.wait_session(timeout=WAIT)
    session.hello(timeout=WAIT)
    assert "does not resolve" not in agent.stdout
    assert stop_with_sigterm(agent) == 0, agent.describe()


def test_tunnel_through_a_proxy_named_with_dark_ipv6(dark_sandbox, device_cert):
    """The outbound proxy given by name: the proxy's host is the one raced
    (the cloud's names resolve to IPv4 alone here: the proxy connects to
    them itself, one address after the other)."""
    with open(dark_sandbox.hosts_file, "w") as f:
        f.write("127.0.0.1 localhost\n")
        f.write("".join(f"127.0.0.1 {name}\n" for name in HOSTS))
        f.write(f"{DARK_V6} {PROXY_HOST}\n127.0.0.1 {PROXY_HOST}\n")
    proxy = TinyProxy(dark_sandbox)
    cloud = start_dev_cloud(dark_sandbox, device_cert)
    page = pattern(20_000, seed=5)
    page_server(dark_sandbox, 8080, page)
    started = time.monotonic()
    agent = start_cli(dark_sandbox, ["-f", "web:http:127.0.0.1:8080"],
                      {"https_proxy": f"http://{PROXY_HOST}:{PROXY_PORT}"}, "DARKPROXY01")
    try:
        (web,) = forward_ports(cloud, "DARKPROXY01", ["web"])
    except AssertionError:
        raise AssertionError(agent.describe()) from None
    up_after = time.monotonic() - started
    assert up_after < 2.0, f"tunnel up {up_after:.2f} s after the start\n{agent.describe()}"
    assert sha(fetch(web, "/index.html")) == sha(page)
    assert proxy.connects() == [f"{CLI_TOKEN_HOST}:443"] * 3
    assert stop_with_sigterm(agent) == 0, agent.describe()


def test_ipv6_only_cloud_reached_at_its_numeric_and_kept_addresses(pki, device_cert):
    """Names that resolve to IPv6 alone: the provisioning requests go to the
    winner's numeric IPv6 address with the name as TLS server name and Host,
    the WebSocket takes the raced socket; once the names are gone, the kept
    IPv6 addresses serve the same way."""
    reason = netns.available()
    if reason:
        pytest.fail(f"network namespaces unavailable: {reason}")
    address = "2001:db8::b"
    box = netns.Sandbox(HOSTS, pki.ca_bundle, hostname=CAMERA_HOSTNAME, addresses=(address,))
    try:
        subprocess.run(["ip", "-n", box.netns.name, "addr", "add", f"{address}/128", "dev", "lo", "nodad"],
                       check=True, capture_output=True, timeout=WAIT)
        with box.netns.entered():
            sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((address, 443))
        peer = CloudPeer(device_cert.cert, device_cert.key, sock=sock).start()
        box.add_cleanup(peer.stop)
        provision(peer)
        agent = box.start(program("pontra-agent"))
        session = peer.wait_session(timeout=WAIT)
        session.hello(timeout=WAIT)
        assert session.request.sni == WS_DOMAIN
        token = [r for r in peer.requests if r.route == "/v1/token"]
        assert token[0].sni == TOKEN_HOST and token[0].get("Host").split(":")[0] == TOKEN_HOST

        names_gone(box)
        session.drop()
        second = peer.wait_session(timeout=WAIT)
        second.hello(timeout=WAIT)
        assert second.request.sni == WS_DOMAIN
        endpoint = [r for r in peer.requests if r.route == "/api/ws-endpoint"]
        assert len(endpoint) == 2
        for request in endpoint:
            assert request.sni == API_HOST and request.get("Host").split(":")[0] == API_HOST
        for host in (API_HOST, WS_DOMAIN):
            assert f"{host} does not resolve: connecting to {address}," in agent.stdout, agent.describe()
        assert stop_with_sigterm(agent) == 0, agent.describe()
        assert not peer.errors, peer.errors
    finally:
        box.close()


def test_a_resolver_that_hangs_stalls_neither_the_loop_nor_the_stop(pki, device_cert):
    """The names gone and the resolver silent (it never answers): the
    endpoint's lookup waits on a thread of its own, the event loop still
    answers, and SIGTERM ends the agent at once."""
    reason = netns.available()
    if reason:
        pytest.fail(f"network namespaces unavailable: {reason}")
    resolver = "192.0.2.53"
    box = netns.Sandbox(HOSTS, pki.ca_bundle, hostname=CAMERA_HOSTNAME)
    try:
        subprocess.run(["ip", "-n", box.netns.name, "addr", "add", f"{resolver}/32", "dev", "lo"],
                       check=True, capture_output=True, timeout=WAIT)
        # A resolver that takes the questions and never answers.
        with box.netns.entered():
            silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        box.add_cleanup(silent.close)
        silent.bind((resolver, 53))
        resolv_conf = f"{box.dir}/resolv.conf"
        with open(resolv_conf, "w") as f:
            f.write(f"nameserver {resolver}\noptions timeout:30 attempts:2\n")
        peer = start_peer(box, device_cert)
        provision(peer)
        agent = box.start(program("pontra-agent"), env={"PONTRA_METRICS": str(METRICS_PORT)})
        session = peer.wait_session(timeout=WAIT)
        session.hello(timeout=WAIT)

        # From here on the agent's lookups of names not in its hosts file
        # go to the silent resolver.
        subprocess.run(["nsenter", "-t", str(agent.pid), "-m", "mount", "--bind", resolv_conf,
                        "/etc/resolv.conf"], check=True, capture_output=True, timeout=WAIT)
        names_gone(box)
        session.drop()
        agent.wait_output(r"(?s)Requesting websocket endpoint.*Requesting websocket endpoint", timeout=WAIT)
        # The loop is free: its endpoint answers while the lookup waits.
        status, _, _ = http_get(box, "/ready", port=METRICS_PORT)
        assert status in (200, 503)
        assert len(peer.sessions) == 1
        stopped = time.monotonic()
        assert stop_with_sigterm(agent) == 0, agent.describe()
        assert time.monotonic() - stopped < 5.0, agent.describe()
        # The lookup was still waiting: a failed one would have gone to the
        # kept address.
        assert "does not resolve" not in agent.stdout, agent.describe()
        assert len(peer.sessions) == 1
    finally:
        box.close()
