"""The development cloud and the README's main command, run for real: the
cloud on 127.0.0.1:443 with its own CA, the command-line agent provisioning
itself against it with full certificate checks, users' tools on the cloud's
forward ports."""

import hashlib
import os
import re
import signal
import socket
import subprocess
import sys
import time
import urllib.request

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("PONTRA_BUILD_DIR", os.path.join(ROOT, "build"))
PY = "/usr/bin/python3"
DEMO_SERIAL = "DEMO00C0FFEE"


def port_open(port):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


def test_main_command_setup_serves_a_page_and_10_mb_then_leaves_nothing_running():
    proc = subprocess.run([os.path.join(ROOT, "devcloud", "demo.sh"), BUILD, "--check"],
                          env=dict(os.environ, ROOT=ROOT, DEMO_SERIAL=DEMO_SERIAL),
                          capture_output=True, text=True, timeout=180)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Hello from behind the tunnel" in proc.stdout
    assert "check passed" in proc.stdout
    cloud_log = open(os.path.join(BUILD, "devcloud", "cloud.log")).read()
    # Who closes first after the last byte (the web server or curl, which
    # has its Content-Length) is a race; the 10 MB through it is not.
    assert re.search(r"client \d+ closed by the (device|user): \d+ bytes to the device, 1048\d{4} bytes",
                     cloud_log), cloud_log
    # Tokens never reach the cloud's log.
    assert "access_token" not in cloud_log and "eyJ" not in cloud_log
    for port in (443, 18080, 19000):
        assert not port_open(port), f"port {port} still served"
    # The demo's agent, known by its serial: other tests may run agents of
    # their own meanwhile.
    leftover = subprocess.run(["pgrep", "-f", os.path.join(BUILD, "pontra-agent-cli")
                               + f" --serial {DEMO_SERIAL}"],
                              capture_output=True, text=True)
    assert leftover.stdout.strip() == ""


class Process:
    def __init__(self, args, env=None, log=None):
        self.log = open(log, "w+")
        self.proc = subprocess.Popen(args, env=dict(os.environ, **(env or {})), stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True)

    def text(self):
        self.log.flush()
        with open(self.log.name) as f:
            return f.read()

    def wait_for(self, regex, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            m = re.search(regex, self.text(), re.M)
            if m:
                return m
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError(f"no {regex!r} in:\n{self.text()}")

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(5)
        self.log.close()


@pytest.fixture
def processes():
    started = []

    def start(*args, **kwargs):
        p = Process(*args, **kwargs)
        started.append(p)
        return p

    yield start
    for p in reversed(started):
        p.stop()


def test_three_agents_on_one_cloud_each_reached_through_its_own_port(tmp_path, pki, processes):
    sys.path.insert(0, os.path.join(ROOT, "tests", "peer"))
    cloud = processes([PY, "-u", os.path.join(ROOT, "devcloud", "dev_cloud.py"),
                       "--cert", pki.server_cert, "--key", pki.server_key, "--port", "443"],
                      log=tmp_path / "cloud.log")
    cloud.wait_for(r"^READY")
    ports = []
    for i in range(3):
        site = tmp_path / f"site{i}"
        site.mkdir()
        (site / "who").write_text(f"device number {i}\n")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        web = processes([PY, "-m", "http.server", str(port), "--bind", "127.0.0.1",
                         "--directory", str(site)], log=tmp_path / f"web{i}.log")
        ports.append((port, web))
    for port, _ in ports:
        deadline = time.monotonic() + 10
        while not port_open(port) and time.monotonic() < deadline:
            time.sleep(0.05)
    serials = [f"DEVCLOUD{i:04d}" for i in range(3)]
    for i, serial in enumerate(serials):
        processes([os.path.join(BUILD, "pontra-agent-cli"), "--serial", serial,
                   "-f", f"web:http:127.0.0.1:{ports[i][0]}"],
                  env={"QEL_API_HOST": "localhost", "SSL_CERT_FILE": pki.ca_bundle,
                       "SSL_CERT_DIR": pki.trust_dir},
                  log=tmp_path / f"agent{i}.log")
    reached = {}
    for i, serial in enumerate(serials):
        m = cloud.wait_for(rf"^FORWARD {serial} web 127\.0\.0\.1:(\d+)$")
        reached[serial] = int(m.group(1))
    assert len(set(reached.values())) == 3
    for i, serial in enumerate(serials):
        with urllib.request.urlopen(f"http://127.0.0.1:{reached[serial]}/who", timeout=10) as r:
            assert r.read() == f"device number {i}\n".encode()
    log = cloud.text()
    assert "eyJ" not in log


def test_camera_stream_read_through_the_tunnel_by_a_real_rtsp_client(tmp_path, pki, processes):
    """A real RTSP server as the device's forward on 127.0.0.1:554 and a real
    RTSP client (RTSP over TCP) reading its stream through the cloud's port."""
    rtsp = processes([PY, "-u", os.path.join(ROOT, "devcloud", "rtsp_server.py"), "127.0.0.1", "554"],
                     log=tmp_path / "rtsp.log")
    rtsp.wait_for(r"^READY")
    cloud = processes([PY, "-u", os.path.join(ROOT, "devcloud", "dev_cloud.py"),
                       "--cert", pki.server_cert, "--key", pki.server_key, "--port", "443"],
                      log=tmp_path / "cloud.log")
    cloud.wait_for(r"^READY")
    processes([os.path.join(BUILD, "pontra-agent-cli"), "--serial", "RTSPCAM0001",
               "-f", "axisRTSP:tcp:127.0.0.1:554"],
              env={"QEL_API_HOST": "localhost", "SSL_CERT_FILE": pki.ca_bundle,
                   "SSL_CERT_DIR": pki.trust_dir},
              log=tmp_path / "agent.log")
    port = int(cloud.wait_for(r"^FORWARD RTSPCAM0001 axisRTSP 127\.0\.0\.1:(\d+)$").group(1))
    probe = subprocess.run(
        ["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
         "stream=codec_name,width,height", "-of", "csv=p=0", "-read_intervals", "%+2",
         "-count_frames", "-show_entries", "stream=nb_read_frames",
         f"rtsp://127.0.0.1:{port}/test"],
        capture_output=True, text=True, timeout=60)
    assert probe.returncode == 0, probe.stderr
    fields = probe.stdout.strip().split(",")
    assert fields[:3] == ["mjpeg", "320", "240"], probe.stdout
    assert int(fields[3]) >= 5, probe.stdout   # frames really flowed
    assert re.search(r"client \d+ closed by the user: \d+ bytes to the device, \d{5,} bytes",
                     cloud.text())
