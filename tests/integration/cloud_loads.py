"""A cloud that sends more than a camera can hold, against the command-line
agent as built: the agent in a sandbox (see netns.py), the cloud peer on
port 443, and two services inside the sandbox: one that reads only when told
to and one that echoes. Used by the tests of what the agent holds
(test_cloud_loads.py) and by the benchmark that prints it
(bench/cloud_memory.py).

Each load returns what it saw; the callers decide what to assert or print.
"""

import hashlib
import os
import time

import netns
from cloud_peer import CloudPeer, Response, data_msg, make_token
from pki import make_server_cert
from services import EchoServer, SlowReaderServer, pattern

KIB = 1024
MIB = 1024 * 1024

API_HOST = "proxy-api.pontra.test"
WS_DOMAIN = "tunnel.pontra.test"
TOKEN_HOST = "provisioning.cli.test"
HOSTS = (API_HOST, WS_DOMAIN, TOKEN_HOST)
WS_PATH = "/device-ws"
READER_PORT = 9000
ECHO_PORT = 9001


def proc_status_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for process {pid}")


def sha(data):
    return hashlib.sha256(data).hexdigest()


class Tunnel:
    """The agent with its tunnel up and idle. program is the agent's path
    (or a script that runs it under an emulator: the pid is then the
    emulator's, and its memory the guest's plus the emulator's)."""

    def __init__(self, pki, program, wait=60.0):
        self.wait = wait
        self.box = netns.Sandbox(HOSTS, pki.ca_bundle)
        try:
            self._start(pki, program)
        except BaseException:
            self.close()
            raise

    def _start(self, pki, program):
        self.box.set_hostname("camera-00408c1a2b3c\n")
        cert = make_server_cert(pki, HOSTS)
        self.peer = CloudPeer(cert.cert, cert.key, sock=self.box.listener(443)).start()
        self.box.add_cleanup(self.peer.stop)
        token = make_token(pontra=API_HOST, camid=3, cmngrid=4)
        self.peer.script_http("/v1/token", [], default=Response.json({"access_token": token}))
        self.peer.script_http("/api/ws-endpoint", [],
                              default=Response.json({"domain": WS_DOMAIN, "path": WS_PATH}))
        self.peer.ws_path = WS_PATH
        self.reader = SlowReaderServer(read_size=256 * KIB, interval=0, rcvbuf=4096,
                                       listener=self.box.listener(READER_PORT))
        self.reader.backlog = 1024      # a thousand connects at once
        self.reader.start()
        self.reader.pause()
        self.box.add_cleanup(self.reader.stop)
        self.echo = EchoServer(listener=self.box.listener(ECHO_PORT)).start()
        self.box.add_cleanup(self.echo.stop)
        self.agent = self.box.start(program, ["-f", f"reader:tcp:127.0.0.1:{READER_PORT}",
                                              "-f", f"echo:tcp:127.0.0.1:{ECHO_PORT}"],
                                    env={"QEL_API_HOST": TOKEN_HOST})
        self.session = self.peer.wait_session(timeout=self.wait)
        self.session.hello(timeout=self.wait)
        self.session.keep_messages = False
        self.next_client = 1
        self.echo_round_trip()
        self.idle_hwm = self.hwm()
        self.idle_rss = proc_status_kib(self.agent.pid, "VmRSS")

    def hwm(self):
        return proc_status_kib(self.agent.pid, "VmHWM")

    def growth_kib(self):
        return self.hwm() - self.idle_hwm

    def client_ids(self, n):
        first = self.next_client
        self.next_client += n
        return range(first, first + n)

    def echo_round_trip(self, size=64 * KIB):
        """A fresh client through the echo service; True when every byte came
        back in order."""
        (client_id,) = self.client_ids(1)
        client = self.session.client(client_id)
        client.open(1)
        payload = pattern(size, seed=client_id)
        client.send(payload)
        client.wait_bytes(size, timeout=self.wait)
        client.close()
        return sha(client.data) == sha(payload)

    def reconnected(self):
        """Waits for the agent's next WebSocket, which becomes the session."""
        self.session = self.peer.wait_session(timeout=self.wait)
        self.session.hello(timeout=self.wait)
        self.session.keep_messages = False
        return self.session

    def close(self):
        self.box.close()


def wait_until_still(value, settle=1.5, timeout=60.0):
    """value() once it has not changed for `settle` seconds."""
    deadline = time.monotonic() + timeout
    last, since = value(), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = value()
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= settle:
            return now
    raise AssertionError(f"still moving after {timeout}s")


def client_stream(client_id, size):
    """What the cloud sends to one client: its id first, so that streams of
    different clients never look alike."""
    head = b"client %08d\n" % client_id
    blocks = [head]
    for at in range(len(head), size, MIB):
        blocks.append(pattern(min(MIB, size - at), seed=client_id * 1000 + at // MIB))
    return b"".join(blocks)


def to_late_readers(tunnel, clients, size, per_message):
    """Each of `clients` connections gets `size` bytes in messages of
    `per_message` bytes, all sent at once, while the reader does not read;
    then it reads. Returns (frames the cloud got out while it did not read,
    frames in all, VmHWM growth in KiB, every stream whole and in order)."""
    reader, session = tunnel.reader, tunnel.session
    reader.pause()
    ids = tunnel.client_ids(clients)
    before = len(reader.conns)
    for client_id in ids:
        session.client(client_id).open(0)
    reader.wait_connections(before + clients, timeout=tunnel.wait)
    expected = []
    frames = 0
    start_frames = session.frames_written
    for client_id in ids:
        stream = client_stream(client_id, size)
        expected.append(sha(stream))
        for at in range(0, size, per_message):
            session.send_binary(data_msg(client_id, stream[at:at + per_message]))
            frames += 1
    written = wait_until_still(lambda: session.frames_written) - start_frames
    growth = tunnel.growth_kib()
    reader.resume()
    conns = reader.wait_for(
        lambda: (len(reader.conns) >= before + clients
                 and all(c.bytes_in >= size for c in reader.conns[before:])
                 and reader.conns[before:]),
        timeout=tunnel.wait * 4, what="every stream at the reader")
    whole = sorted(c.digest_in for c in conns) == sorted(expected) and all(
        c.bytes_in == size for c in conns)
    for client_id in ids:
        session.client(client_id).close()
    growth = max(growth, tunnel.growth_kib())
    return written, frames, growth, whole


def one_message(tunnel, size):
    """One data message of `size` payload bytes in a single frame to a reader
    that reads. Returns (VmHWM growth in KiB, the stream whole)."""
    reader, session = tunnel.reader, tunnel.session
    reader.resume()
    (client_id,) = tunnel.client_ids(1)
    before = len(reader.conns)
    session.client(client_id).open(0)
    reader.wait_connections(before + 1, timeout=tunnel.wait)
    stream = client_stream(client_id, size)
    digest = sha(stream)
    session.send_binary(data_msg(client_id, stream))
    del stream
    conn = reader.wait_for(
        lambda: reader.conns[before].bytes_in >= size and reader.conns[before],
        timeout=tunnel.wait * 4, what=f"{size} bytes at the reader")
    session.client(client_id).close()
    return tunnel.growth_kib(), conn.bytes_in == size and conn.digest_in == digest


def default_program(build_dir=None):
    build_dir = build_dir or os.environ.get("PONTRA_BUILD_DIR") or os.path.join(
        os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "build")
    return os.path.join(build_dir, "pontra-agent-cli")
