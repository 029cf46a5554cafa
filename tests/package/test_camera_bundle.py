"""The camera bundle (dist/pontra-agent-*-ARCH.tar.gz) as a camera gets it:
unpacked into a folder of its own and run under qemu-user with a root that
holds nothing but the files of Debian's C library (libc6) for ARCH, in a
private network and mount namespace like the real-binary tests'. There the
machine's own libraries for ARCH and loader cache are hidden (qemu would
otherwise fall back to them for any path missing from its root), so every
library the agent loads is one the bundle brought.

ARCH is PONTRA_BUNDLE_ARCH: armhf (the default, the cameras' bundle) or
arm64 (the 64-bit cameras'). Needs root (namespaces, mounts), qemu-arm or
qemu-aarch64, and the libc6 package for ARCH from the local apt cache or
Debian's archive.
"""

import glob
import os
import re
import shutil
import socket
import subprocess
import tarfile
import time

import pytest

import netns
from artefacts import DIST_DIR, unavailable
from pki import make_server_cert
from services import ScriptedHttpProxy, pattern
from test_real_binary import (API_HOST, CAMERA_HELLO, CAMERA_HOSTNAME,
                              CAMERA_MAC, CAMERA_SERIAL, TOKEN, WAIT,
                              WS_DOMAIN, WS_PATH, assert_secret_kept,
                              echo_server, echo_through_tunnel,
                              fetch_through_tunnel, page_server, provision,
                              sha, start_peer, stop_with_sigterm,
                              token_requests)

# Per bundle architecture: the GNU triplet, the emulator, glibc's loader and
# the ELF header's class and machine.
TARGETS = {
    "armhf": ("arm-linux-gnueabihf", "qemu-arm", "ld-linux-armhf.so.3", ("ELF32", "ARM")),
    "arm64": ("aarch64-linux-gnu", "qemu-aarch64", "ld-linux-aarch64.so.1", ("ELF64", "AArch64")),
}
ARCH = os.environ.get("PONTRA_BUNDLE_ARCH", "armhf")
if ARCH not in TARGETS:
    raise pytest.UsageError(f"PONTRA_BUNDLE_ARCH={ARCH}: expected one of {sorted(TARGETS)}")
TRIPLET, QEMU, LOADER, ELF_KIND = TARGETS[ARCH]
APT_CACHE = "/var/cache/apt/archives"

# Run in the sandbox's mount namespace before the emulator: the machine's
# libraries for ARCH (multiarch and cross folders) and its loader cache go out
# of sight, then the program starts with the same pid.
HIDE_HOST_LIBRARIES = r"""
set -e
for dir in /usr/lib/%(triplet)s /lib/%(triplet)s /usr/%(triplet)s; do
    if [ -d "$dir" ] && ! mountpoint -q "$(readlink -f "$dir")"; then
        mount -t tmpfs -o mode=755 hidden-libraries "$(readlink -f "$dir")"
    fi
done
[ ! -e /etc/ld.so.cache ] || mount --bind /dev/null /etc/ld.so.cache
exec "$@"
""" % {"triplet": TRIPLET}

LOADER_ERROR = re.compile(
    r"error while loading shared libraries: ([^:]+): cannot open")


# --- fixtures ---------------------------------------------------------------

@pytest.fixture(scope="module")
def archive():
    found = sorted(glob.glob(os.path.join(DIST_DIR, f"pontra-agent-*-{ARCH}.tar.gz")))
    if len(found) != 1:
        unavailable(f"expected one camera bundle in {DIST_DIR}, found {found}"
                    " (run ./dev package)")
    return found[0]


@pytest.fixture(scope="module")
def libc_root(tmp_path_factory):
    """A root holding the files of libc6 for ARCH and nothing else."""
    if shutil.which(QEMU) is None:
        unavailable(f"{QEMU} missing (tools/{ARCH}.sh setup installs it)")
    version = subprocess.run(
        ["dpkg-query", "-W", "-f=${Version}", f"libc6:{ARCH}"],
        capture_output=True, text=True).stdout.strip()
    if not version:
        version = re.search(r"Candidate: (\S+)", subprocess.run(
            ["apt-cache", "policy", f"libc6:{ARCH}"], capture_output=True,
            text=True).stdout).group(1)
    work = tmp_path_factory.mktemp(f"libc6-{ARCH}")
    deb = os.path.join(APT_CACHE, f"libc6_{version.replace(':', '%3a')}_{ARCH}.deb")
    if not os.path.exists(deb):
        subprocess.run(["apt-get", "download", "-qq", "-o", "APT::Sandbox::User=root",
                        f"libc6:{ARCH}={version}"], cwd=work, check=True,
                       capture_output=True, timeout=300)
        (deb,) = glob.glob(str(work / f"libc6_*_{ARCH}.deb"))
    root = work / "root"
    subprocess.run(["dpkg-deb", "-x", deb, root], check=True, timeout=120)
    assert os.path.exists(root / "lib" / LOADER)
    return str(root)


def unpack(archive, dest):
    """The bundle unpacked as a user would; its top folder."""
    os.makedirs(dest)
    subprocess.run(["tar", "-xzf", archive, "-C", dest], check=True, timeout=60)
    (top,) = os.listdir(dest)
    return os.path.join(dest, top)


def bundle_token_host(top):
    with open(os.path.join(top, "MANIFEST")) as f:
        return re.search(r"^token service built in: (\S+)$", f.read(), re.M).group(1)


@pytest.fixture
def camera(tmp_path, archive, pki):
    """The unpacked bundle, a sandbox answering for its host names and a
    certificate for them."""
    reason = netns.available()
    if reason:
        unavailable(f"network namespaces unavailable: {reason}")
    top = unpack(archive, str(tmp_path / "some" / "place"))
    hosts = (bundle_token_host(top), API_HOST, WS_DOMAIN)
    box = netns.Sandbox(hosts, pki.ca_bundle, hostname=CAMERA_HOSTNAME)
    yield top, box, make_server_cert(pki, hosts)
    box.close()


def start_under_qemu(box, root, program, env=None, args=()):
    return box.start("sh", ["-c", HIDE_HOST_LIBRARIES, "sh",
                            QEMU, "-L", root, program, *args], env=env)


def relaying_proxy(box, port):
    """An HTTP proxy in the sandbox that opens every CONNECT to port 443 of
    the sandbox, where the cloud listens."""
    def upstream(target):
        with box.netns.entered():
            return socket.create_connection(("127.0.0.1", 443), WAIT)
    proxy = ScriptedHttpProxy(lambda target: "relay", upstream,
                              listener=box.listener(port)).start()
    box.add_cleanup(proxy.stop)
    return proxy


def missing_library(agent):
    """The library the loader could not find, once the program has ended."""
    match = LOADER_ERROR.search(agent.stderr)
    return match.group(1) if match else None


def wait_first_request(peer, agent):
    """The agent's token request; a program that never got going fails the
    test naming the library the bundle lacks."""
    deadline = time.monotonic() + WAIT
    while not token_requests(peer):
        if not agent.running():
            agent.wait_exit()
            lacking = missing_library(agent)
            if lacking:
                pytest.fail(f"the bundle lacks {lacking}:\n{agent.describe()}")
            pytest.fail(f"the agent ended before any request:\n{agent.describe()}")
        if time.monotonic() > deadline:
            pytest.fail(f"no token request within {WAIT}s:\n{agent.describe()}")
        try:
            agent.proc.wait(0.1)
        except subprocess.TimeoutExpired:
            pass
    return token_requests(peer)[0]


# --- tests ------------------------------------------------------------------

@pytest.mark.parametrize("through_proxy", [False, True], ids=["direct", "through-a-proxy"])
def test_bundle_on_a_bare_c_library_provisions_and_carries_bytes_both_ways(
        camera, libc_root, through_proxy):
    top, box, cert = camera
    peer = start_peer(box, cert)
    provision(peer)
    page = page_server(box, 80, pattern(300_000, seed=21))
    rtsp = echo_server(box, 554)
    proxy = relaying_proxy(box, 3128) if through_proxy else None

    agent = start_under_qemu(box, libc_root, os.path.join(top, "pontra-agent"),
                             env={"https_proxy": "http://127.0.0.1:3128"} if proxy else None)

    request = wait_first_request(peer, agent)
    assert request.path == f"/v1/token?serial_id={CAMERA_SERIAL}"
    assert request.get_all("Authorization") == [CAMERA_MAC]
    session = peer.wait_session(timeout=WAIT)
    assert session.request.get("Authorization") == TOKEN
    assert session.request.path == WS_PATH
    assert session.wait_message(timeout=WAIT).data == CAMERA_HELLO.encode()

    # Device to cloud: a page; both ways: the RTSP forward's echo.
    status, body = fetch_through_tunnel(session, 1, 0, "/snapshot.jpg")
    assert status == "HTTP/1.0 200 OK"
    assert sha(body) == sha(page.body)
    assert echo_through_tunnel(session, 2, 1, 256 * 1024, seed=22)
    assert len(rtsp.wait_connections(1)) == 1

    if proxy:
        # Token service, proxy API and WebSocket, each through the proxy.
        assert proxy.targets == [f"{host}:443" for host in (bundle_token_host(top), API_HOST,
                                                            WS_DOMAIN)]
    assert stop_with_sigterm(agent) == 0, agent.describe()
    assert box.syslog.texts()[0] == "Start Application"
    assert box.syslog.texts()[-1] == "End Application"
    assert_secret_kept(box, agent)


@pytest.mark.parametrize("library", [
    pytest.param("libcrypto.so.3", id="needed-by-a-library-too"),
    pytest.param("libcjson.so.1", id="needed-by-the-program"),
])
def test_a_library_missing_from_the_bundle_is_named(camera, libc_root, library):
    """The sandbox leaves the loader nothing but the bundle and libc6: take
    one library out and the agent cannot start, saying which."""
    top, box, _ = camera
    os.unlink(os.path.join(top, "lib", library))

    agent = start_under_qemu(box, libc_root, os.path.join(top, "pontra-agent"))
    assert agent.wait_exit(timeout=WAIT) == 127, agent.describe()
    assert missing_library(agent) == library, agent.describe()


# The programs of the bundle: the camera agent, and the command-line agent
# its diagnose script runs.
PROGRAMS = ("pontra-agent", "pontra-agent-cli")


def elf_files(top):
    return [os.path.join(top, name) for name in PROGRAMS] + sorted(
        glob.glob(os.path.join(top, "lib", "*")))


def readelf(*args):
    return subprocess.run([f"{TRIPLET}-readelf", *args], capture_output=True,
                          text=True, check=True, timeout=60).stdout


def test_bundle_is_relocatable_stripped_and_states_its_oldest_glibc(tmp_path, archive):
    with tarfile.open(archive) as tar:
        members = tar.getmembers()
    tops = {m.name.split("/")[0] for m in members}
    assert len(tops) == 1
    for member in members:
        assert not member.name.startswith("/") and ".." not in member.name.split("/")
        assert member.isfile() or member.isdir(), f"{member.name} is a link"
        assert (member.uid, member.gid) == (0, 0)

    top = unpack(archive, str(tmp_path / "bundle"))
    glibc_files = set(subprocess.run(
        ["dpkg-query", "-L", f"libc6:{ARCH}"], capture_output=True, text=True,
        check=True).stdout.split())
    glibc_sonames = {os.path.basename(p) for p in glibc_files if ".so" in p}
    bundled = {os.path.basename(p) for p in elf_files(top)[len(PROGRAMS):]}
    assert not bundled & glibc_sonames, "glibc's own libraries are in the bundle"

    newest = {}
    program_needed = set()
    for path in elf_files(top):
        name = os.path.relpath(path, top)
        header = readelf("-h", path)
        assert re.search(rf"^\s*Class:\s+{ELF_KIND[0]}$", header, re.M), name
        assert re.search(rf"^\s*Machine:\s+{ELF_KIND[1]}$", header, re.M), name
        dynamic = readelf("-d", path)
        assert "(RPATH)" not in dynamic, name
        runpath = re.findall(r"\(RUNPATH\)\s+Library runpath: \[(.*)\]", dynamic)
        needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", dynamic))
        outside = needed - glibc_sonames
        assert outside <= bundled, f"{name} needs {outside - bundled}"
        if name in PROGRAMS:
            assert runpath == ["$ORIGIN/lib"], name
            program_needed |= needed
        elif outside:
            assert runpath == ["$ORIGIN"], f"{name} does not look beside itself"
        assert ".symtab" not in readelf("-S", "-W", path), f"{name} is not stripped"
        # objdump reads the versions independently of the packaging script.
        symbols = subprocess.run([f"{TRIPLET}-objdump", "-T", path],
                                 capture_output=True, text=True, check=True).stdout
        assert "GLIBC_PRIVATE" not in symbols, name
        versions = re.findall(r"\(GLIBC_(\d+(?:\.\d+)+)\)", symbols)
        newest[name] = max(versions, key=lambda v: tuple(map(int, v.split("."))))

    floor = max(newest.values(), key=lambda v: tuple(map(int, v.split("."))))
    with open(os.path.join(top, "MANIFEST")) as f:
        manifest = f.read()
    assert f"with glibc {floor} or newer" in manifest.splitlines()[0]
    for name, version in newest.items():
        assert re.search(rf"^  {re.escape(name)} +GLIBC_{re.escape(version)}$",
                         manifest, re.M), f"MANIFEST misstates {name}"
    for soname in bundled:
        assert re.search(rf"^  lib/{re.escape(soname)} (\S+):{ARCH} ", manifest, re.M)
    packages = set(re.findall(rf"^  lib/\S+ (\S+):{ARCH} ", manifest, re.M))
    # The C++ runtime, libwebsockets (with libcap) and the logging libraries
    # are inside the program, and their licenses ship with it.
    compiled_in = {p.split(":")[0] for p in re.findall(r"^  compiled in: (\S+) \S+$", manifest, re.M)}
    assert {"libspdlog-dev", "libfmt-dev", "libwebsockets-dev", "libcap-dev"} <= compiled_in
    assert any(p.startswith("libstdc++") for p in compiled_in)
    assert not [n for n in program_needed
                if n.startswith(("libstdc++", "libspdlog", "libfmt", "libwebsockets", "libcap"))]
    assert not [n for n in bundled if n.startswith(("libwebsockets", "libcap", "libz"))]
    assert {f"{p}.copyright" for p in packages | compiled_in} == \
        set(os.listdir(os.path.join(top, "licenses")))


def test_diagnose_script_runs_the_bundled_diagnosis_with_the_camera_forwards(camera, libc_root):
    """The bundle's diagnose script hands the bundled command-line agent the
    camera agent's forwards; on a bare C library that program goes through
    every step of a run once, opens and closes the tunnel, and passes."""
    top, box, cert = camera
    peer = start_peer(box, cert)
    provision(peer)
    page_server(box, 80, pattern(1000, seed=23))
    echo_server(box, 554)
    with open(os.path.join(top, "diagnose")) as f:
        script = f.read()
    assert os.access(os.path.join(top, "diagnose"), os.X_OK)
    command = re.search(r'^exec "\$here/pontra-agent-cli" (.*?) "\$@"$', script.replace("\\\n", ""), re.M)
    assert command, script
    args = command.group(1).split()
    assert args == ["--diagnose", "-f", "axisHTTP:http:127.0.0.1:80", "-f", "axisRTSP:tcp:127.0.0.1:554"]

    agent = start_under_qemu(box, libc_root, os.path.join(top, "pontra-agent-cli"), args=args)
    assert agent.wait_exit(timeout=3 * WAIT) == 0, agent.describe()
    assert re.search(r"^result: every step passed \(exit status 0\)$", agent.stdout, re.M), agent.describe()
    request = token_requests(peer)[0]
    assert request.path == f"/v1/token?serial_id={CAMERA_SERIAL}"
    assert request.get_all("Authorization") == [CAMERA_MAC]
    session = peer.wait_session(timeout=WAIT)
    session.wait_closed(timeout=WAIT)
    assert [m.data for m in session.messages] == [CAMERA_HELLO.encode()]
    assert session.close_code == 1000
    assert_secret_kept(box, agent)
