"""The cipher the agent offers first, seen by a peer that takes the client's
order as most servers do: ChaCha20-Poly1305 where the CPU has no AES
instructions or the setting asks for it, AES-GCM otherwise, on the token
request, the endpoint request and the tunnel WebSocket alike, for TLS 1.3
and TLS 1.2."""

import hashlib
import os
import re
import shlex
import ssl

import pytest

from cloud_peer import CloudPeer, make_token
from services import pattern

SERIAL = "accc8e0a1b2c"
MAC = "ac:cc:8e:0a:1b:2c"
ROUTES = ("/v1/token", "/api/ws-endpoint", "/device-ws")


def cpu_has_aes():
    """Whether the CPU the client runs on has AES instructions, found apart
    from the agent: the emulated model under qemu (its default model has
    every extension), else the host's own flags."""
    wrapper = shlex.split(os.environ.get("PONTRA_HARNESS_WRAPPER", ""))
    if any(os.path.basename(word).startswith("qemu-") for word in wrapper):
        model = wrapper[wrapper.index("-cpu") + 1] if "-cpu" in wrapper else "max"
        return model.split(",")[0] in ("max", "any")
    with open("/proc/cpuinfo") as f:
        flags = re.search(r"^flags\s*:(.*)$", f.read(), re.M)
    words = set(flags.group(1).split()) if flags else set()
    return {"aes", "pclmulqdq"} <= words


def family(cipher):
    if "CHACHA20" in cipher:
        return "chacha20"
    if "GCM" in cipher:
        return "aes-gcm"
    return cipher


# (setting, expected family); "auto" follows the CPU.
ORDERS = [
    pytest.param("chacha20", "chacha20", id="forced-chacha20"),
    pytest.param("aes", "aes-gcm", id="forced-aes"),
    pytest.param("auto", None, id="by-the-cpu"),
]
VERSIONS = [
    pytest.param(None, "TLSv1.3", id="tls1.3"),
    pytest.param(ssl.TLSVersion.TLSv1_2, "TLSv1.2", id="tls1.2"),
]


@pytest.fixture
def make_peer(pki):
    started = []

    def make(max_tls):
        cloud = CloudPeer(pki.server_cert, pki.server_key, max_tls=max_tls).start()
        started.append(cloud)
        return cloud
    yield make
    for cloud in started:
        cloud.stop()
        assert not cloud.errors, "cloud peer scripting failed:\n" + "\n".join(cloud.errors)


@pytest.mark.parametrize("max_tls, version", VERSIONS)
@pytest.mark.parametrize("setting, expected", ORDERS)
def test_each_connection_negotiates_the_cipher_offered_first(
        make_peer, harness, services, setting, expected, max_tls, version):
    if expected is None:
        expected = "aes-gcm" if cpu_has_aes() else "chacha20"
    peer = make_peer(max_tls)
    token = make_token()
    peer.serve_provisioning(token)
    echo = services.echo()
    h = harness("--port", peer.port, "--api-host", "localhost", "--serial", SERIAL,
                "--mac", MAC, "--cipher-order", setting,
                "--forward", f"echo:tcp:127.0.0.1:{echo.port}",
                env={"SPDLOG_LEVEL": "debug"})
    session = peer.wait_session()
    session.hello()

    # Bytes cross both ways under the suite chosen.
    payload = pattern(200_000, seed=23)
    client = session.client(1)
    client.open(0)
    client.send(payload)
    got = client.wait_bytes(len(payload))
    assert hashlib.sha256(got).digest() == hashlib.sha256(payload).digest()

    requests = {r.route: r for r in peer.requests}
    assert set(requests) == set(ROUTES)
    for route in ROUTES:
        request = requests[route]
        assert (family(request.cipher), request.tls_version) == (expected, version), \
            f"{route}: {request.tls_version} {request.cipher}"
    # The agent's own account of each suite, at debug level.
    for where, route in (("_qel_token_api_callback", "/v1/token"),
                         ("_proxy_api_callback", "/api/ws-endpoint"),
                         ("_websocket_callback", "/device-ws")):
        h.wait_line(rf"{where}: TLS {re.escape(version)} "
                    rf"{re.escape(requests[route].cipher)}$")
    client.close()
    h.close()
