"""Fixtures for tests against the scripted cloud peer and real services."""

import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "peer"))
sys.path.insert(0, HERE)

from cloud_peer import CloudPeer  # noqa: E402
from harness import Harness  # noqa: E402
from pki import make_pki  # noqa: E402
from services import ServicePool  # noqa: E402


def harness_binary():
    build = os.environ.get("PONTRA_BUILD_DIR",
                           os.path.join(os.path.dirname(os.path.dirname(HERE)), "build"))
    return os.path.join(build, "tests", "tunnel_harness")


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def peer(pki):
    cloud = CloudPeer(pki.server_cert, pki.server_key).start()
    yield cloud
    cloud.stop()
    assert not cloud.errors, "cloud peer scripting failed:\n" + \
        "\n".join(cloud.errors)


@pytest.fixture
def services():
    pool = ServicePool()
    yield pool
    pool.stop_all()


@pytest.fixture
def harness(pki):
    """harness(*args, env=None) starts tunnel_harness trusting the test CA."""
    binary = harness_binary()
    if not os.access(binary, os.X_OK):
        message = f"{binary} not built (set PONTRA_BUILD_DIR)"
        if os.environ.get("CI"):
            pytest.fail(message)
        pytest.skip(message)
    started = []

    def make(*args, env=None):
        flat = []
        for arg in args:
            flat.extend(arg if isinstance(arg, (list, tuple)) else [arg])
        full_env = {"SSL_CERT_FILE": pki.ca_bundle,
                    "SSL_CERT_DIR": pki.trust_dir}
        full_env.update(env or {})
        proc = Harness(binary, flat, full_env)
        started.append(proc)
        return proc

    yield make
    for proc in reversed(started):
        proc.close()


def memory_bounds_apply():
    """Whether the agent's own memory can be measured: under a sanitizer or
    an emulator most of the process's memory is theirs, so tests keep their
    other checks and skip only the memory bound."""
    return not (os.environ.get("PONTRA_SANITIZE") or os.environ.get("PONTRA_HARNESS_WRAPPER"))
