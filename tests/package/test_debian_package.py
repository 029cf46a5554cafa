"""The command-line agent's Debian package (dist/pontra-agent-cli_*.deb) on
this machine, as an administrator uses it: apt-get install, the unit checked
by systemd-analyze, the environment file edited, the service enabled, the
program the unit names started with the file's settings against the
development cloud, a page carried through the tunnel, then apt-get purge
leaving nothing behind.

systemd is not this machine's init, so the test starts the unit's command
line itself, from the unit's ExecStart= and EnvironmentFile=, as an
unprivileged user without capabilities (what DynamicUser= and
CapabilityBoundingSet= give the service), in a private network and mount
namespace holding the development cloud.

Installs and removes a package: needs root, and runs in CI.
"""

import glob
import hashlib
import http.client
import json
import os
import re
import shlex
import signal
import socket
import ssl
import stat
import subprocess

import pytest

import netns
from artefacts import DIST_DIR, ROOT, unavailable
from pki import make_server_cert
from services import pattern
from test_real_binary import WAIT, page_server

PACKAGE = "pontra-agent-cli"
UNIT = f"/lib/systemd/system/{PACKAGE}.service"
ENV_FILE = "/etc/pontra/agent-cli.env"
WANTS_LINK = f"/etc/systemd/system/multi-user.target.wants/{PACKAGE}.service"
# Where a package or its maintainer scripts could leave something.
WATCHED = ("/etc", "/usr", "/var/lib/systemd", "/var/lib/private", "/opt", "/srv")
CLOUD = "cloud.pontra.test"
SERIAL = "DEBPKG00C0FFEE"
MAC = "DE:B0:00:C0:FF:EE"
SERVICE_UID = 61234      # in systemd's range for dynamic users
# dpkg's lock, which an automatic update may hold for minutes, is waited for.
APT = ["apt-get", "-y", "-q", "-o", "Dpkg::Use-Pty=0", "-o", "DPkg::Lock::Timeout=900"]
APT_ENV = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
RUNTIME_LIBRARIES = {"libwebsockets17", "libssl3", "libcjson1", "libfmt9",
                     "libstdc++6", "libc6"}


def run(*argv, check=True):
    proc = subprocess.run(argv, capture_output=True, text=True, env=APT_ENV,
                          timeout=600)
    if check:
        assert proc.returncode == 0, \
            f"{shlex.join(argv)}: {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    return proc


def deb_path(arch):
    found = glob.glob(os.path.join(DIST_DIR, f"{PACKAGE}_*_{arch}.deb"))
    if len(found) != 1:
        unavailable(f"expected one {PACKAGE} package for {arch} in {DIST_DIR},"
                    f" found {found} (run ./dev package)")
    return found[0]


def installed():
    status = run("dpkg-query", "-W", "-f=${Status}", PACKAGE, check=False).stdout
    return status.endswith(" installed")


def snapshot():
    """Every path under the watched folders, with links' targets."""
    paths = {}
    for top in WATCHED:
        for folder, dirs, files in os.walk(top):
            for name in dirs + files:
                path = os.path.join(folder, name)
                paths[path] = os.readlink(path) if os.path.islink(path) else None
    return paths


def depends_names(deb):
    field = run("dpkg-deb", "-f", deb, "Depends").stdout
    return {re.match(r"\s*([\w.+-]+)", part).group(1) for part in field.split(",")}


# --- how systemd reads the unit and the environment file -------------------

def unit_settings(path):
    """The [Service] section's settings, NAME -> [values]."""
    settings, section = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line.strip("[]")
            elif section == "Service":
                name, _, value = line.partition("=")
                settings.setdefault(name, []).append(value)
    return settings


def environment_file(path):
    """NAME=VALUE lines; comments and blank lines skipped, one pair of
    enclosing quotes removed."""
    env = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            name, _, value = line.partition("=")
            value = value.strip()
            if len(value) >= 2 and value[0] == value[-1] and value[0] in "'\"":
                value = value[1:-1]
            env[name.strip()] = value
    return env


def command_line(exec_start, env):
    """ExecStart= expanded: $NAME becomes the value's words, ${NAME} one
    word; an unset or empty $NAME gives none."""
    argv = []
    for word in shlex.split(exec_start):
        whole = re.fullmatch(r"\$(\w+)", word)
        if whole:
            argv.extend(env.get(whole.group(1), "").split())
        else:
            argv.append(re.sub(r"\$\{(\w+)\}", lambda m: env.get(m.group(1), ""), word))
    return argv


# --- the development cloud in the sandbox ----------------------------------

def https_get(box, ca_file, path, headers):
    """A GET to the cloud inside the sandbox; (status, body)."""
    with box.netns.entered():
        raw = socket.create_connection(("127.0.0.1", 443), timeout=WAIT)
    context = ssl.create_default_context(cafile=ca_file)
    conn = http.client.HTTPConnection(CLOUD, 443, timeout=WAIT)
    conn.sock = context.wrap_socket(raw, server_hostname=CLOUD)
    try:
        conn.request("GET", path, headers=headers)
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def fetch_page(box, port, path):
    """HTTP/1.0 GET on a forward port of the cloud; the body."""
    with box.netns.entered():
        sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    with sock:
        sock.sendall(f"GET {path} HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n".encode())
        data = b""
        while chunk := sock.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    assert head.split(b"\r\n")[0] == b"HTTP/1.0 200 OK", head
    return body


@pytest.fixture
def root_without_the_package():
    """Root, on a machine where the package is not installed (the test will
    not remove someone's installation); purged again after the test."""
    if os.geteuid() != 0:
        unavailable("installing a package needs root")
    reason = netns.available()
    if reason:
        unavailable(f"network namespaces unavailable: {reason}")
    if installed():
        unavailable(f"{PACKAGE} is installed on this machine: purge it to run this test")
    yield
    if installed():
        run(*APT, "purge", PACKAGE, check=False)


# --- tests --------------------------------------------------------------------

def test_install_configure_run_through_the_cloud_and_purge(root_without_the_package, pki):
    arch = run("dpkg", "--print-architecture").stdout.strip()
    deb = deb_path(arch)
    assert RUNTIME_LIBRARIES <= depends_names(deb)
    before = snapshot()

    # Installed as an administrator would, with Debian's libraries.
    run(*APT, "install", os.path.abspath(deb))
    assert installed()
    shipped = run("dpkg-query", "-L", PACKAGE).stdout.split()
    assert not [p for p in shipped if re.search(r"\.so(\.|$)", p)], "libraries bundled"
    info = os.stat(ENV_FILE)
    assert (stat.S_IMODE(info.st_mode), info.st_uid, info.st_gid) == (0o600, 0, 0)
    conffiles = run("dpkg-query", "-W", "-f=${Conffiles}", PACKAGE).stdout
    assert re.search(rf"^ {re.escape(ENV_FILE)} [0-9a-f]{{32}}$", conffiles, re.M)
    assert not os.path.lexists(WANTS_LINK), "enabled before it was configured"

    verify = run("systemd-analyze", "verify", UNIT, check=False)
    assert verify.returncode == 0 and PACKAGE not in verify.stdout + verify.stderr, \
        verify.stdout + verify.stderr
    security = run("systemd-analyze", "security", "--offline=true", UNIT, check=False)
    score = re.search(r"Overall exposure level for \S+: (\d+\.\d+) (\w+)", security.stdout)
    assert score and score.group(2) in ("SAFE", "OK"), security.stdout[-2000:]

    settings = unit_settings(UNIT)
    assert settings["EnvironmentFile"] == [ENV_FILE]
    assert settings["DynamicUser"] == ["yes"]
    assert settings["CapabilityBoundingSet"] == [""]

    # The administrator's edit: a token fetched from the cloud, the serial,
    # the cloud's host and a forward. Written in place, so the mode stays.
    cert = make_server_cert(pki, (CLOUD,))
    box = netns.Sandbox((CLOUD,), pki.ca_bundle)
    try:
        cloud = box.start("/usr/bin/python3", [
            "-u", os.path.join(ROOT, "devcloud", "dev_cloud.py"), "--cert", cert.cert,
            "--key", cert.key, "--port", "443", "--host-name", CLOUD])
        cloud.wait_output(r"^READY$", timeout=WAIT)
        status, body = https_get(box, pki.ca_bundle, f"/v1/token?serial_id={SERIAL}",
                                 {"Authorization": MAC})
        assert status == 200, body
        token = json.loads(body)["access_token"]
        page = page_server(box, 8080, pattern(200_000, seed=31))
        with open(ENV_FILE, "a") as f:
            f.write(f"\nFORWARDS=-f web:http:127.0.0.1:8080\nDEVICE_SERIAL={SERIAL}\n"
                    f'AUTH_TOKEN="{token}"\nQEL_API_HOST={CLOUD}\n')
        assert stat.S_IMODE(os.stat(ENV_FILE).st_mode) == 0o600

        # Reinstalling keeps the administrator's file, as Debian's conffile
        # handling promises.
        edited = open(ENV_FILE).read()
        run(*APT, "install", "--reinstall", os.path.abspath(deb))
        assert open(ENV_FILE).read() == edited

        # The README's next step, as far as it goes without systemd running.
        run("systemctl", "enable", PACKAGE)
        assert os.path.islink(WANTS_LINK)

        env = environment_file(settings["EnvironmentFile"][0])
        (exec_start,) = settings["ExecStart"]
        argv = command_line(exec_start, env)
        assert argv == ["/usr/bin/pontra-agent-cli", "-f", "web:http:127.0.0.1:8080"]
        os.chmod(box.syslog.path, 0o666)      # as the journal's /dev/log
        agent = box.start("setpriv", [
            f"--reuid={SERVICE_UID}", f"--regid={SERVICE_UID}", "--clear-groups",
            "--no-new-privs", "--inh-caps=-all", "--bounding-set=-all", *argv], env=env)

        port = int(cloud.wait_output(rf"^FORWARD {SERIAL} web 127\.0\.0\.1:(\d+)$",
                                     timeout=WAIT).group(1))
        with open(f"/proc/{agent.pid}/status") as f:
            assert re.search(rf"^Uid:\s+{SERVICE_UID}\s", f.read(), re.M)
        assert os.readlink(f"/proc/{agent.pid}/exe") == argv[0]
        body = fetch_page(box, port, "/index.html")
        assert hashlib.sha256(body).digest() == hashlib.sha256(page.body).digest()
        # The token came from the file: the cloud issued only the test's.
        assert len(re.findall(r"token issued", cloud.stdout)) == 1
        assert re.search(rf"\[{SERIAL}\] connected", cloud.stdout)

        agent.signal(signal.SIGTERM)
        assert agent.wait_exit(timeout=WAIT) == 0, agent.describe()
        assert "Start Application" in box.syslog.texts()
        for where, text in (("stdout", agent.stdout), ("stderr", agent.stderr),
                            ("syslog", "\n".join(box.syslog.texts())),
                            ("the cloud's log", cloud.stdout)):
            assert token not in text, f"the access token reached {where}"
    finally:
        box.close()

    run(*APT, "purge", PACKAGE)
    assert not installed()
    after = snapshot()
    assert {p: after.get(p) for p in set(before) ^ set(after)} == {}


def test_armhf_package_comes_from_the_same_rules(tmp_path):
    """The cameras' architecture: the same files and the same libraries by
    their Debian names, the program an ARM one that runs (under qemu)."""
    arch = run("dpkg", "--print-architecture").stdout.strip()
    native, armhf = deb_path(arch), deb_path("armhf")
    assert run("dpkg-deb", "-f", armhf, "Architecture").stdout.strip() == "armhf"
    assert depends_names(armhf) == depends_names(native)

    def listing(deb):
        return [line.split()[-1] for line in run("dpkg-deb", "-c", deb).stdout.splitlines()]
    assert listing(armhf) == listing(native)

    run("dpkg-deb", "-x", armhf, str(tmp_path))
    program = str(tmp_path / "usr" / "bin" / PACKAGE)
    assert "ARM, EABI5" in run("file", "-b", program).stdout
    usage = run("qemu-arm", "-L", "/", program, "--help")
    assert usage.stdout.startswith("Usage: pontra-agent-cli ")


# The emulated CPU decides the order: qemu's "max" model has the ARMv8 AES
# instructions, a Cortex-A7 (the core of many cameras) has none.
ARMHF_CPUS = [
    pytest.param("max", "AES-128-GCM first, this CPU has AES instructions",
                 "TLS_AES_128_GCM_SHA256", id="with-aes"),
    pytest.param("cortex-a7", "ChaCha20-Poly1305 first, this CPU has no AES instructions",
                 "TLS_CHACHA20_POLY1305_SHA256", id="cortex-a7"),
]


@pytest.mark.parametrize("cpu, order, first_suite", ARMHF_CPUS)
def test_armhf_program_names_its_version_and_the_cipher_order_of_its_cpu(
        tmp_path, cpu, order, first_suite):
    deb = deb_path("armhf")
    run("dpkg-deb", "-x", deb, str(tmp_path))
    program = str(tmp_path / "usr" / "bin" / PACKAGE)
    report = run("qemu-arm", "-L", "/", "-cpu", cpu, program, "--version").stdout.splitlines()
    version = run("dpkg-deb", "-f", deb, "Version").stdout.strip()
    loaded = run("dpkg-query", "-W", "-f=${Version}", "libwebsockets17:armhf").stdout
    assert report[:2] == [f"{PACKAGE} {version}", f"libwebsockets {loaded.split('-')[0]}"]
    assert report[5] == f"TLS cipher order (auto): {order}"
    assert report[6].split()[:3] == ["TLS", "1.3:", first_suite]
