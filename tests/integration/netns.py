"""A private network and mount namespace for running the agent programs as
they are built, unmodified.

Each sandbox has its own network namespace holding only a loopback
interface, so the test can serve the fixed ports the programs use (443 for
every outgoing connection, 80 and 554 for the camera's services) and answer
for whatever host names they resolve, without touching the machine's own
network.  The program runs inside it in a private mount namespace where the
sandbox's files are bound over /etc/hostname, /etc/hosts, the system CA
bundle and /dev/log: the program reads its identity, resolves names,
verifies certificates and writes its system log exactly as on a device,
and the test sees all of it.

Needs root, `ip netns` and `unshare`.  Every wait is bounded; close()
removes the processes, the namespace and the files even after a failure.
"""

import contextlib
import ctypes
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass

DEFAULT_TIMEOUT = 10.0
CLONE_NEWNET = 0x40000000
SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
SEARCH_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

# Device nodes a program may open; /dev is replaced by a tmpfs holding only
# these and the log socket, because the real /dev has no /dev/log to bind
# over and must not be changed.
DEV_NODES = ("null", "zero", "full", "random", "urandom", "tty")

# Runs as `sh -c MOUNT_SCRIPT sh HOSTNAME HOSTS CA LOG STAGE PROGRAM ARGS...`
# in a fresh private mount namespace, then becomes the program, so the pid
# the test holds is the program's own.
MOUNT_SCRIPT = r"""
set -e
mount --bind "$1" /etc/hostname
mount --bind "$2" /etc/hosts
mount --bind "$3" /etc/ssl/certs/ca-certificates.crt
log_socket=$4
stage=$5
shift 5
mount --bind /dev "$stage"
mount -t tmpfs -o mode=755 sandbox-dev /dev
for node in """ + " ".join(DEV_NODES) + r"""; do
    if [ -e "$stage/$node" ]; then
        : > "/dev/$node"
        mount --bind "$stage/$node" "/dev/$node"
    fi
done
: > /dev/log
mount --bind "$log_socket" /dev/log
umount "$stage"
exec "$@"
"""

_libc = ctypes.CDLL(None, use_errno=True)


def _setns(fd, nstype):
    if _libc.setns(fd, nstype) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"setns: {os.strerror(err)}")


def _ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True,
                   timeout=DEFAULT_TIMEOUT)


def available():
    """Why a sandbox cannot be made here, or None when it can."""
    if os.geteuid() != 0:
        return "needs root"
    for tool in ("ip", "unshare", "mount"):
        if shutil.which(tool, path=SEARCH_PATH) is None:
            return f"needs {tool}"
    return None


class NetNamespace:
    """A named network namespace with its loopback interface up."""

    def __init__(self):
        self.name = "pontra-" + secrets.token_hex(4)
        _ip("netns", "add", self.name)
        try:
            _ip("-n", self.name, "link", "set", "lo", "up")
        except Exception:
            self.delete()
            raise

    @contextlib.contextmanager
    def entered(self):
        """Inside the block the calling thread is in the namespace; a socket
        made there stays in it for its whole life."""
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        try:
            target = os.open(f"/run/netns/{self.name}", os.O_RDONLY)
            try:
                _setns(target, CLONE_NEWNET)
            finally:
                os.close(target)
            try:
                yield
            finally:
                _setns(own, CLONE_NEWNET)
        finally:
            os.close(own)

    def listener(self, port, host="127.0.0.1"):
        """A TCP socket of the namespace bound to host:port, not yet
        listening (the service that takes it calls listen)."""
        with self.entered():
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind((host, port))
        except OSError:
            sock.close()
            raise
        return sock

    def delete(self):
        # Sockets still open in it keep the namespace itself alive until
        # they are closed; only its name goes here.
        subprocess.run(["ip", "netns", "delete", self.name],
                       capture_output=True, timeout=DEFAULT_TIMEOUT)


@dataclass
class SyslogLine:
    priority: int
    ident: str
    pid: int
    text: str        # the message without trailing line breaks
    raw: bytes


_SYSLOG_RE = re.compile(
    rb"^<(\d+)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d ([^\[: ]+)\[(\d+)\]: (.*)$",
    re.S)


class SyslogSink:
    """The datagram socket a program's syslog() writes to, read on demand.

    The C library sends one datagram a message, queued in this socket before
    syslog() returns: whatever the program logged before an event the test
    has seen (a request, its exit) is there when the test looks.
    """

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.setblocking(False)
        self._lines = []
        self._lock = threading.Lock()

    def _drain(self):
        # Bounded, so that a program that never stops logging cannot hold
        # the test here.
        for _ in range(10000):
            try:
                data = self.sock.recv(65536)
            except BlockingIOError:
                break
            match = _SYSLOG_RE.match(data)
            if match:
                line = SyslogLine(int(match.group(1)),
                                  match.group(2).decode(),
                                  int(match.group(3)),
                                  match.group(4).decode("utf-8", "replace")
                                  .rstrip("\r\n"), data)
            else:
                line = SyslogLine(-1, "", -1,
                                  data.decode("utf-8", "replace"), data)
            self._lines.append(line)

    def lines(self):
        with self._lock:
            self._drain()
            return list(self._lines)

    def texts(self):
        return [line.text for line in self.lines()]

    def close(self):
        self.sock.close()
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.path)


class Process:
    """A program started in the sandbox, in its own process group, with its
    standard output and error collected."""

    def __init__(self, argv, env, cwd, command=None):
        self.argv = argv
        self.command = command or argv
        self.proc = subprocess.Popen(
            argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True)
        self.pid = self.proc.pid
        self._cond = threading.Condition()
        self._out = {"stdout": bytearray(), "stderr": bytearray()}
        self._readers = [
            threading.Thread(target=self._read, args=(pipe, name),
                             daemon=True, name=f"sandbox-{name}")
            for pipe, name in ((self.proc.stdout, "stdout"),
                               (self.proc.stderr, "stderr"))]
        for reader in self._readers:
            reader.start()

    def _read(self, pipe, name):
        for chunk in iter(lambda: pipe.read1(65536), b""):
            with self._cond:
                self._out[name] += chunk
                self._cond.notify_all()

    def output(self, stream="stdout"):
        with self._cond:
            return self._out[stream].decode("utf-8", "replace")

    @property
    def stdout(self):
        return self.output("stdout")

    @property
    def stderr(self):
        return self.output("stderr")

    def wait_output(self, regex, stream="stdout", timeout=DEFAULT_TIMEOUT):
        pattern = re.compile(regex, re.M)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                match = pattern.search(
                    self._out[stream].decode("utf-8", "replace"))
                if match:
                    return match
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(
                        f"no {stream} output matching {regex!r} within"
                        f" {timeout}s:\n{self.describe()}")
                self._cond.wait(min(remaining, 0.2))

    def running(self):
        return self.proc.poll() is None

    def signal(self, signum):
        # Not reaped while it runs, so the pid is still this process's.
        if self.proc.poll() is None:
            os.kill(self.pid, signum)

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        """The exit status once the program ended and its output was read;
        AssertionError if it still runs after `timeout`."""
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(
                f"still running after {timeout}s:\n{self.describe()}"
            ) from None
        for reader in self._readers:
            reader.join(DEFAULT_TIMEOUT)
        return code

    def describe(self):
        return (f"command: {self.command}\n--- stdout\n{self.stdout[-3000:]}"
                f"\n--- stderr\n{self.stderr[-3000:]}")

    def close(self):
        if self.proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.pid, signal.SIGKILL)
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.proc.wait(DEFAULT_TIMEOUT)
        for reader in self._readers:
            reader.join(DEFAULT_TIMEOUT)
        for pipe in (self.proc.stdout, self.proc.stderr):
            with contextlib.suppress(OSError):
                pipe.close()


class Sandbox:
    """One network namespace plus the files a program sees in its mount
    namespace: host name, hosts table, CA bundle and the syslog socket."""

    def __init__(self, hosts, ca_bundle, hostname="sandbox\n", addresses=("127.0.0.1",)):
        """hosts: names that resolve to addresses (each name to all of them,
        in that order); ca_bundle: the file that takes the place of the
        system's trusted CA bundle."""
        self.dir = tempfile.mkdtemp(prefix="pontra-sandbox-")
        self.processes = []
        self._cleanups = []
        self.netns = None
        self.syslog = None
        try:
            self.hostname_file = self._path("hostname")
            self.set_hostname(hostname)
            self.hosts_file = self._path("hosts")
            with open(self.hosts_file, "w") as f:
                f.write("127.0.0.1 localhost\n")
                for name in hosts:
                    for address in addresses:
                        f.write(f"{address} {name}\n")
            self.ca_file = self._path("ca-certificates.crt")
            shutil.copyfile(ca_bundle, self.ca_file)
            self.stage = self._path("dev-stage")
            os.mkdir(self.stage)
            self.syslog = SyslogSink(self._path("log.sock"))
            self.netns = NetNamespace()
        except Exception:
            self.close()
            raise

    def _path(self, name):
        return os.path.join(self.dir, name)

    def set_hostname(self, text):
        """Written in place: a running program's bind mount sees it too."""
        with open(self.hostname_file, "w") as f:
            f.write(text)

    def listener(self, port, host="127.0.0.1"):
        return self.netns.listener(port, host)

    def add_cleanup(self, fn):
        """fn() runs at close(), after the programs are gone, last added
        first."""
        self._cleanups.append(fn)

    def start(self, program, args=(), env=None, cwd=None):
        """Starts `program` with `args` in the sandbox; env is the whole
        environment besides PATH (nothing is inherited from the test)."""
        full_env = {"PATH": SEARCH_PATH}
        full_env.update(env or {})
        argv = ["ip", "netns", "exec", self.netns.name,
                "unshare", "--mount", "--propagation", "private",
                "sh", "-c", MOUNT_SCRIPT, "sh",
                self.hostname_file, self.hosts_file, self.ca_file,
                self.syslog.path, self.stage, program, *map(str, args)]
        proc = Process(argv, full_env, cwd or self.dir,
                       command=[program, *map(str, args)])
        self.processes.append(proc)
        return proc

    def close(self):
        errors = []
        for proc in reversed(self.processes):
            proc.close()
        for fn in reversed(self._cleanups):
            try:
                fn()
            except Exception as exc:      # the rest must still be cleaned
                errors.append(exc)
        if self.syslog is not None:
            self.syslog.close()
        if self.netns is not None:
            self.netns.delete()
        shutil.rmtree(self.dir, ignore_errors=True)
        if errors:
            raise errors[0]
