"""The demo script when a port it needs is taken: one line that names the
port, what it is for and the process holding it, and a non-zero exit at
once, before anything is started; no terminal escapes in output that goes to
a pipe. Run in a network namespace of the test's own, whose ports the test
holds.

The script is taken from the source tree the build under test was made from
(its CMakeCache.txt), so that a build before this behaviour shows its lack.
"""

import os
import re
import subprocess
import tempfile
import time

import pytest

import netns

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("PONTRA_BUILD_DIR", os.path.join(ROOT, "build"))


def source_root(build):
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                match = re.match(r"CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$", line.rstrip("\n"))
                if match:
                    return match.group(1)
    except FileNotFoundError:
        pass
    return ROOT


@pytest.fixture
def namespace():
    reason = netns.available()
    if reason:
        pytest.fail(f"network namespaces needed: {reason}")
    ns = netns.NetNamespace()
    yield ns
    ns.delete()


# (port, environment, what the port is for, the way out besides stopping the holder)
CLASHES = [
    pytest.param(443, {}, "the development cloud", "", id="cloud-443"),
    pytest.param(18080, {}, "the sample web site", " or set DEMO_WEB_PORT to another port",
                 id="web-18080"),
    pytest.param(18111, {"DEMO_ECHO_PORT": "18111"}, "the sample echo service",
                 " or set DEMO_ECHO_PORT to another port", id="echo-chosen"),
]


@pytest.mark.parametrize("port, env, what, other", CLASHES)
def test_a_taken_port_is_named_with_its_holder_and_the_demo_ends_at_once(namespace, port, env, what,
                                                                         other):
    holder = namespace.listener(port, "0.0.0.0")
    holder.listen()
    with open("/proc/self/comm") as f:
        name = f.read().strip()
    root = source_root(BUILD)
    with tempfile.TemporaryDirectory(prefix="pontra-demo-") as work:
        started = time.monotonic()
        try:
            proc = subprocess.run(
                ["ip", "netns", "exec", namespace.name, os.path.join(root, "devcloud", "demo.sh"), work],
                env={"PATH": netns.SEARCH_PATH, "ROOT": root, **env},
                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=15)
        finally:
            holder.close()
        took = time.monotonic() - started
        left_behind = os.listdir(work)
    output = proc.stdout + proc.stderr
    assert proc.returncode != 0, output
    assert took < 5.0, (took, output)
    assert proc.stdout == "", output
    assert proc.stderr == (f"demo: port {port} ({what}) is taken by {name} (pid {os.getpid()}):"
                           f" stop it (kill {os.getpid()}){other}, then run the demo again\n"), output
    assert "\x1b" not in output
    # Nothing was started or made before the check.
    assert left_behind == []
