"""The cipher the agent offers first, seen by a peer that takes the client's
order as most servers do: ChaCha20-Poly1305, then AES-128-GCM, where the CPU
has no AES instructions or the setting asks for it; AES-128-GCM, then
AES-256-GCM, otherwise; on the token request, the endpoint request and the
tunnel WebSocket alike, for TLS 1.3 and TLS 1.2, against peers that serve
all of the library's suites or only some."""

import hashlib
import os
import re
import shlex
import ssl
import subprocess

import pytest

from cloud_peer import CloudPeer, make_token
from pki import OPENSSL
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


def kind(cipher):
    """The suite family of an OpenSSL name: TLS 1.3 suites and TLS 1.2 ones
    with an ECDHE key exchange signed by the certificate."""
    if not (cipher.startswith("TLS_") or re.match(r"ECDHE-(ECDSA|RSA)-", cipher)):
        return cipher
    for family, words in (("chacha20", ("CHACHA20",)), ("aes128-gcm", ("AES_128_GCM", "AES128-GCM")),
                          ("aes256-gcm", ("AES_256_GCM", "AES256-GCM"))):
        if any(word in cipher for word in words):
            return family
    return cipher


AES256_ONLY = ("TLS_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384")
# Listed 256-bit first: the peer's own order must not matter.
AES_GCM_ONLY = AES256_ONLY + ("TLS_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256",
                              "ECDHE-RSA-AES128-GCM-SHA256")
NO_AES128 = AES256_ONLY + ("TLS_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305",
                           "ECDHE-RSA-CHACHA20-POLY1305")

# (suites the peer serves, family chosen under the AES order, under the
# ChaCha20 order).
PEERS = [
    pytest.param(None, "aes128-gcm", "chacha20", id="peer-defaults"),
    pytest.param(AES256_ONLY, "aes256-gcm", "aes256-gcm", id="peer-aes256-only"),
    pytest.param(AES_GCM_ONLY, "aes128-gcm", "aes128-gcm", id="peer-without-chacha20"),
    pytest.param(NO_AES128, "aes256-gcm", "chacha20", id="peer-without-aes128"),
]
# Which order each setting gives; "auto" follows the CPU.
ORDERS = [
    pytest.param("chacha20", "chacha20", id="forced-chacha20"),
    pytest.param("aes", "aes", id="forced-aes"),
    pytest.param("auto", None, id="by-the-cpu"),
]
VERSIONS = [
    pytest.param(None, "TLSv1.3", id="tls1.3"),
    pytest.param(ssl.TLSVersion.TLSv1_2, "TLSv1.2", id="tls1.2"),
]
# The first suite of each list, as the start's debug line names them (the
# test CA's server key is an EC one, but the order is the client's own).
FIRST_SUITES = {
    "aes": ("TLS_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"),
    "chacha20": ("TLS_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"),
}


def negotiated_by_openssl_client(peer, pki, version_flag, list_flag, names):
    """The suite `openssl s_client` gets from the peer when offering names in
    this order."""
    proc = subprocess.run(
        [OPENSSL, "s_client", "-connect", f"127.0.0.1:{peer.port}", "-servername", "localhost",
         "-CAfile", pki.ca_cert, "-verify_return_error", "-brief", version_flag, list_flag,
         ":".join(names)],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    found = re.search(r"^Ciphersuite: (\S+)$", proc.stderr + proc.stdout, re.M)
    assert found, f"s_client: {proc.returncode}\n{proc.stderr}"
    return found.group(1)


@pytest.fixture(scope="module")
def peer_follows_the_client(pki):
    """The rows below mean something only if the peer takes the client's
    first shared suite: an independent client offering the same suites in
    both orders gets its own first each time."""
    cloud = CloudPeer(pki.server_cert, pki.server_key).start()
    try:
        for version_flag, list_flag, pair in (
                ("-tls1_3", "-ciphersuites", ["TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384"]),
                ("-tls1_3", "-ciphersuites", ["TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_256_GCM_SHA384"]),
                ("-tls1_2", "-cipher", ["ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384"]),
                ("-tls1_2", "-cipher", ["ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-AES256-GCM-SHA384"])):
            for names in (pair, pair[::-1]):
                got = negotiated_by_openssl_client(cloud, pki, version_flag, list_flag, names)
                assert got == names[0], f"offered {names}, the peer chose {got}"
    finally:
        cloud.stop()


@pytest.fixture
def make_peer(pki, peer_follows_the_client):
    started = []

    def make(max_tls, suites):
        cloud = CloudPeer(pki.server_cert, pki.server_key, max_tls=max_tls, suites=suites).start()
        started.append(cloud)
        return cloud
    yield make
    for cloud in started:
        cloud.stop()
        assert not cloud.errors, "cloud peer scripting failed:\n" + "\n".join(cloud.errors)


@pytest.mark.parametrize("max_tls, version", VERSIONS)
@pytest.mark.parametrize("suites, with_aes_order, with_chacha20_order", PEERS)
@pytest.mark.parametrize("setting, order", ORDERS)
def test_each_connection_negotiates_the_first_suite_the_peer_shares(
        make_peer, harness, services, setting, order, suites, with_aes_order, with_chacha20_order,
        max_tls, version):
    cpu_aes = cpu_has_aes()
    if order is None:
        order = "aes" if cpu_aes else "chacha20"
    expected = with_aes_order if order == "aes" else with_chacha20_order
    peer = make_peer(max_tls, suites)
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
        assert (kind(request.cipher), request.tls_version) == (expected, version), \
            f"{route}: {request.tls_version} {request.cipher}"
    # The agent's own account of each suite, at debug level.
    for where, route in (("_qel_token_api_callback", "/v1/token"),
                         ("_proxy_api_callback", "/api/ws-endpoint"),
                         ("_websocket_callback", "/device-ws")):
        h.wait_line(rf"{where}: TLS {re.escape(version)} "
                    rf"{re.escape(requests[route].cipher)}$")
    # And the order it chose at the start, by its first suites.
    tls13_first, tls12_first = FIRST_SUITES[order]
    h.wait_line(rf"TLS cipher order {setting}: {tls13_first} first, {tls12_first} in TLS 1\.2 "
                rf"\(CPU {'with' if cpu_aes else 'without'} AES instructions\)$")
    client.close()
    h.close()
