"""Allocation failures on the tunnel's paths, injected into the real client
with tests/faultinject/fail_alloc.c (LD_PRELOAD): a failure while handling a
request from the cloud closes the WebSocket and the client connects again; one
while forwarding a local read closes only that local connection; a close
message that cannot be built goes out later, and a hello that cannot be built
closes the connection instead of leaving it open and useless."""

import json
import os
import subprocess

import pytest

from cloud_peer import make_token
from conftest import harness_binary
from services import pattern

pytestmark = pytest.mark.skipif(
    bool(os.environ.get("PONTRA_SANITIZE") or os.environ.get("PONTRA_HARNESS_WRAPPER")),
    reason="the allocator belongs to the sanitizer, or the preload would reach the emulator")

SHIM = os.path.join(os.path.dirname(harness_binary()), "fail_alloc.so")
DEBUG = {"SPDLOG_LEVEL": "debug"}


@pytest.fixture(scope="module")
def sizes():
    """Block sizes of this build, as the harness reports them."""
    if not os.path.exists(SHIM):
        pytest.fail(f"{SHIM} not built")
    out = subprocess.run([harness_binary(), "--port", "1", "--ws-endpoint", "localhost", "/"],
                         input=b"exit\n", capture_output=True, timeout=20).stdout.decode()
    line = next(l for l in out.splitlines() if l.startswith("HARNESS sizes "))
    return {k: int(v) for k, v in (f.split("=") for f in line.split()[2:])}


def start_agent(harness, peer, forwards, rule):
    """A client that provisions from the peer, so that each reconnection
    asks the proxy API again, with the failure rule loaded."""
    token = make_token()
    peer.serve_provisioning(token)
    args = ["--port", peer.port, "--token", token]
    for spec in forwards:
        args += ["--forward", spec]
    return harness(*args, env={"LD_PRELOAD": SHIM, "PONTRA_FAIL_ALLOC": rule})


def injected(h, call):
    """Waits until the shim reports the failure it was set for: a test that
    passed without it would prove nothing."""
    h.wait_line(rf"^fail_alloc: failed {call}$", stream="stderr")


def round_trip(session, client_id, size=5000):
    payload = pattern(size, seed=client_id)
    client = session.client(client_id)
    client.open(0)
    client.send(payload)
    assert client.wait_bytes(size, timeout=15) == payload
    client.close()


def tunnel_messages(session, client_id):
    return [m.tunnel for m in list(session.messages)
            if m.tunnel and m.tunnel.client_id == client_id]


# Failures while handling a request from the cloud. Each case: the rule (from
# the block sizes), what the cloud sends on a session where client 1 already
# echoes (after a 2999-byte round trip that arms rules with a marker), the
# call the shim fails and the line the client logs.
CLOUD_SIDE = {
    "data payload": (
        lambda s: f"{s['headroom'] + 3001}@{s['headroom'] + 2999}",
        lambda session, client: client.send(pattern(3001)),
        lambda s: f"malloc\\({s['headroom'] + 3001}\\)",
        r"error  _websocket_callback:511: malloc\(\) error$"),
    "connection record": (
        lambda s: f"{s['proxy_conn']}@{s['headroom'] + 2999}",
        lambda session, client: session.client(2).open(0),
        lambda s: f"calloc\\({s['proxy_conn']}\\)",
        r"error  _websocket_callback:433: malloc\(\) error$"),
    "connection queue": (
        lambda s: f"{1024 * s['queued_message']}@{s['headroom'] + 2999}",
        lambda session, client: session.client(2).open(0),
        lambda s: f"(malloc|realloc)\\({1024 * s['queued_message']}\\)",
        r"error  lws_ring_create\(\) error$"),
    "queue toward the cloud": (
        lambda s: f"{s['cloud_queue']}@{s['headroom'] + 2999}",
        lambda session, client: session.client(2).open(0),
        lambda s: f"malloc\\({s['cloud_queue']}\\)",
        r"error  _websocket_callback:433: malloc\(\) error$"),
    # Data messages are handed on as they come; a message of any other kind
    # is gathered, here to 1502 bytes at the end of its first fragment.
    "gathered fragment": (
        lambda s: f"1502@{s['headroom'] + 2999}",
        lambda session, client: session.send_binary(b"X\x01\x00" + pattern(3001), fragments=2),
        lambda s: r"(malloc|realloc)\(1502\)",
        r"error  _websocket_callback: no memory for a fragmented message$"),
}


@pytest.mark.parametrize("case", sorted(CLOUD_SIDE))
def test_failure_on_a_cloud_request_closes_the_websocket(case, peer, harness, services, sizes):
    rule, act, call, line = CLOUD_SIDE[case]
    echo = services.echo()
    h = start_agent(harness, peer, [f"echo:tcp:127.0.0.1:{echo.port}"], rule(sizes))
    first = peer.wait_session()
    first.hello()
    client = first.client(1)
    client.open(0)
    client.send(pattern(2999))
    assert client.wait_bytes(2999) == pattern(2999)

    act(first, client)
    injected(h, call(sizes))
    h.wait_line(line)
    first.wait_closed()
    # The local connection went with the WebSocket, and no close message.
    echo.wait_for(lambda: echo.conns[0].eof, what="the local connection closed")
    assert not [m for m in tunnel_messages(first, 1) if m.cmd == "C"]

    second = peer.wait_session(timeout=15)
    second.hello()
    round_trip(second, 7)
    assert h.count(r"^fail_alloc: ") == 1


def test_failure_on_a_local_read_closes_only_that_connection(peer, harness, services, sizes):
    source = services.source(2001)       # one read of 2001 bytes
    echo = services.echo()
    h = start_agent(harness, peer, [f"src:tcp:127.0.0.1:{source.port}",
                                    f"echo:tcp:127.0.0.1:{echo.port}"],
                    f"{sizes['headroom'] + 3 + 2001}")
    session = peer.wait_session()
    session.hello()
    victim = session.client(3)
    victim.open(0)

    injected(h, f"malloc\\({sizes['headroom'] + 3 + 2001}\\)")
    h.wait_line(r"error  _proxy_client_callback: malloc\(\) error$")
    victim.wait_closed()
    source.wait_for(lambda: source.conns[0].closed, what="the local connection closed")
    assert [m.cmd for m in tunnel_messages(session, 3)] == ["C"]

    # The WebSocket and other clients carry on.
    other = session.client(4)
    other.open(1)
    other.send(pattern(70000, seed=4))
    assert other.wait_bytes(70000) == pattern(70000, seed=4)
    assert not session.closed.is_set()
    assert len(peer.sessions) == 1


def test_hello_that_cannot_be_built_closes_and_connects_again(peer, harness, services, sizes):
    echo = services.echo()
    hello = json.dumps({"websocket_buffer_size": 4096, "agent_version": "0.1.2",
                        "forwards": [{"name": "echo", "protocol": "tcp",
                                      "host": "127.0.0.1", "port": echo.port}]},
                       separators=(",", ":"))
    h = start_agent(harness, peer, [f"echo:tcp:127.0.0.1:{echo.port}"],
                    f"{sizes['headroom'] + len(hello)}")
    first = peer.wait_session()
    injected(h, f"malloc\\({sizes['headroom'] + len(hello)}\\)")
    h.wait_line(r"info   OOM: dropping$")
    first.wait_closed()
    assert list(first.messages) == []

    second = peer.wait_session(timeout=15)
    assert second.hello()["forwards"][0]["port"] == echo.port
    round_trip(second, 8)

