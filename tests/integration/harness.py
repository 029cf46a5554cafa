"""Wrapper around the `tunnel_harness` test program.

The program drives one tunnel client.  On stdout it prints the agent's log
lines and its own lines starting with "HARNESS "; library lines go to
stderr.  It reads commands from stdin, one a line: "stop", "start", "exit".
"""

import collections
import os
import re
import select
import shlex
import signal
import subprocess
import threading
import time

DEFAULT_TIMEOUT = 10.0

Line = collections.namedtuple("Line", "time stream text")

STOPPED_RE = r"^HARNESS stopped force_exit=(-?\d+) restart=(-?\d+)"


class Harness:
    """One running tunnel_harness, in its own process group."""

    def __init__(self, binary, args=(), env=None):
        self.binary = binary
        self.args = [str(a) for a in args]
        full_env = dict(os.environ)
        full_env.update(env or {})
        self._cond = threading.Condition()
        self._lines = []
        self.last_index = None
        # PONTRA_HARNESS_WRAPPER runs a cross-built harness under an
        # emulator ("qemu-arm -L ..."); qemu-user keeps the pid, so the
        # pidfd and process group below still track the program itself.
        wrapper = shlex.split(os.environ.get("PONTRA_HARNESS_WRAPPER", ""))
        self.proc = subprocess.Popen(
            [*wrapper, binary, *self.args], env=full_env, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True)
        # Exit is watched through a pidfd so the process is not reaped
        # before close(): an unreaped leader keeps its group id ours.
        self._pidfd = os.pidfd_open(self.proc.pid)
        self._readers = [
            threading.Thread(target=self._read, args=(pipe, name),
                             daemon=True, name=f"harness-{name}")
            for pipe, name in ((self.proc.stdout, "stdout"),
                               (self.proc.stderr, "stderr"))]
        for reader in self._readers:
            reader.start()

    def _read(self, pipe, stream):
        for raw in iter(pipe.readline, b""):
            text = raw.decode("utf-8", "replace").rstrip("\r\n")
            with self._cond:
                self._lines.append(Line(time.monotonic(), stream, text))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    # output

    @property
    def lines(self):
        with self._cond:
            return list(self._lines)

    def mark(self):
        """Index to pass as `after` so only later lines are looked at."""
        with self._cond:
            return len(self._lines)

    def _selected(self, stream, after):
        return [(i, line) for i, line in enumerate(self._lines)
                if i >= after and (stream == "any" or line.stream == stream)]

    def wait_line(self, regex, timeout=DEFAULT_TIMEOUT, stream="stdout",
                  after=0):
        """re.Match of the first line from index `after` on matching
        `regex`; `last_index` is set to that line's index."""
        pattern = re.compile(regex)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i, line in self._selected(stream, after):
                    match = pattern.search(line.text)
                    if match:
                        self.last_index = i
                        return match
                remaining = deadline - time.monotonic()
                if remaining <= 0 or (self.exited()
                                      and not self._readers_alive()):
                    break
                self._cond.wait(min(remaining, 0.5))
        raise AssertionError(
            f"no {stream} line matching {regex!r} within {timeout}s"
            f" (exited: {self.exited()}); last output:\n{self.tail()}")

    def exited(self, timeout=0):
        """True once the process has ended (it is not reaped here)."""
        if self._pidfd is None:
            return True
        readable, _, _ = select.select([self._pidfd], [], [], timeout)
        return bool(readable)

    def _readers_alive(self):
        return any(r.is_alive() for r in self._readers)

    def count(self, regex, stream="any", after=0):
        pattern = re.compile(regex)
        with self._cond:
            return sum(1 for _, line in self._selected(stream, after)
                       if pattern.search(line.text))

    def wait_count(self, regex, n, timeout=DEFAULT_TIMEOUT, stream="any"):
        """How many lines match `regex`, once at least `n` do (or the
        timeout passes).  The agent's log is written by the logger's own
        thread, so a line can still be on its way when whatever followed
        it has already been seen elsewhere."""
        pattern = re.compile(regex)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                seen = sum(1 for _, line in self._selected(stream, 0)
                           if pattern.search(line.text))
                remaining = deadline - time.monotonic()
                if seen >= n or remaining <= 0 or (
                        self.exited() and not self._readers_alive()):
                    return seen
                self._cond.wait(min(remaining, 0.5))

    def find(self, text, stream="any"):
        """Lines containing `text` verbatim (e.g. to prove a secret never
        reached the output)."""
        with self._cond:
            return [line for _, line in self._selected(stream, 0)
                    if text in line.text]

    def tail(self, n=40):
        return "\n".join(f"[{l.stream}] {l.text}" for l in self.lines[-n:])

    # control

    def send(self, cmd):
        self.proc.stdin.write(cmd.encode() + b"\n")
        self.proc.stdin.flush()

    def start(self, timeout=DEFAULT_TIMEOUT):
        after = self.mark()
        self.send("start")
        return self.wait_line(r"^HARNESS started", timeout, after=after)

    def stop(self, timeout=DEFAULT_TIMEOUT):
        """Stop the client; returns (force_exit, restart) as it reports."""
        after = self.mark()
        self.send("stop")
        match = self.wait_line(STOPPED_RE, timeout, after=after)
        return int(match.group(1)), int(match.group(2))

    def close(self, timeout=DEFAULT_TIMEOUT):
        """Ask the program to exit, then kill what is left of its process
        group; returns the exit code (negative: killed by that signal)."""
        if self._pidfd is None:
            return self.proc.returncode
        if not self.exited():
            try:
                self.send("exit")
                self.proc.stdin.close()
            except (BrokenPipeError, ValueError):
                pass
            self.exited(timeout)
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait(timeout)
        os.close(self._pidfd)
        self._pidfd = None
        for reader in self._readers:
            reader.join(timeout)
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                pipe.close()
            except (OSError, ValueError):
                pass
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
