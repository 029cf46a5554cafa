"""The command-line agent's lines as a service manager's journal takes them,
and the TLS library's own lines through the agent's logger. The real
program runs in a private network namespace (root); with JOURNAL_STREAM
naming its standard output (a pipe) every line starts with its syslog
priority and carries no time of its own, and without it every line keeps
the pattern. A provisioning request refused for its certificate gives the
library's TLS error once, at error level, naming the host."""

import re

import pytest

from pki import make_server_cert
from test_real_binary import (CAMERA_HOSTNAME, CLI_TOKEN_HOST, HOSTS, WAIT,  # noqa: F401
                              program, provision, sandbox, start_peer)

PATTERN_LINE = re.compile(r"^\d{4}:\d{2}:\d{2} \d{2}:\d{2}:\d{2}\.\d{3} "
                          r"\[ *pontra-app *\] \[ *\d+ *\] +([a-z]+) +(.*)$")
JOURNAL_LINE = re.compile(r"^<([0-7])>\[ *pontra-app *\] \[ *\d+ *\] +([a-z]+) +(.*)$")
PRIORITY = {"debug": "7", "info": "6", "warning": "4", "error": "3", "critical": "2"}

# Sets JOURNAL_STREAM to the device and inode of the program's own standard
# output, as systemd does for a service, then becomes the program.
AS_A_SERVICE = 'JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1) exec "$0" "$@"'

EXPIRED = (r"SSL error: certificate has expired \(preverify_ok=0;err=10;depth=0\) "
           rf"\[{re.escape(CLI_TOKEN_HOST)}:443\]")
REFUSED = (rf"Attempt failed: token service {re.escape(CLI_TOKEN_HOST)}:443, TCP connect: "
           r"Connection refused")


def start_cli(sandbox, journal):
    args = ["-f", "web:http:127.0.0.1:8080"]
    env = {"QEL_API_HOST": CLI_TOKEN_HOST}
    if journal:
        return sandbox.start("/bin/sh", ["-c", AS_A_SERVICE, program("pontra-agent-cli"), *args], env=env)
    return sandbox.start(program("pontra-agent-cli"), args, env=env)


def read_lines(text, journal):
    """(level, message) of each message. A message may go on over further
    lines: in the pattern they start as they come, for the journal each
    starts with the message's priority, and no line is empty. The priority
    of a journal line must be its level's."""
    lines = []
    priority = None
    for line in text.splitlines():
        if journal:
            match = JOURNAL_LINE.match(line)
            if match:
                priority, level, message = match.groups()
                assert priority == PRIORITY[level], line
                lines.append((level, message))
            else:
                assert lines and line.startswith(f"<{priority}>") and len(line) > 3, \
                    f"not a journal line: {line!r}"
        else:
            match = PATTERN_LINE.match(line)
            if match:
                lines.append(match.groups())
            else:
                assert lines, f"not a pattern line: {line!r}"
    return lines


@pytest.mark.parametrize("journal", [True, False], ids=["journal", "terminal-or-file"])
def test_expired_certificate_gives_one_library_error_naming_the_host(sandbox, pki, journal):
    sandbox.set_hostname(CAMERA_HOSTNAME)
    peer = start_peer(sandbox, make_server_cert(pki, HOSTS, expired=True))
    provision(peer)
    agent = start_cli(sandbox, journal)
    agent.wait_output(EXPIRED, timeout=WAIT)
    # Three refused handshakes: the library said the same each time.
    peer.wait_for(lambda: len(peer.tls_errors) >= 3, timeout=WAIT, what="three refused handshakes")
    agent.signal(15)
    assert agent.wait_exit(timeout=WAIT) == 0, agent.describe()
    lines = read_lines(agent.stdout, journal)
    expired = [(level, m) for level, m in lines if re.fullmatch(EXPIRED, m)]
    assert expired == [("error", expired[0][1])], agent.describe()
    assert ("info", "Starting Pontra Client") in lines, agent.describe()
    # Nothing of the library's is left on standard error.
    assert "SSL error" not in agent.stderr and "Starting Pontra Client" not in agent.stderr, agent.stderr


@pytest.mark.parametrize("journal", [True, False], ids=["journal", "terminal-or-file"])
def test_refused_connection_is_a_warning(sandbox, journal):
    sandbox.set_hostname(CAMERA_HOSTNAME)
    agent = start_cli(sandbox, journal)
    agent.wait_output(REFUSED, timeout=WAIT)
    agent.signal(15)
    assert agent.wait_exit(timeout=WAIT) == 0, agent.describe()
    lines = read_lines(agent.stdout, journal)
    assert any(level == "warning" and re.match(REFUSED, m) for level, m in lines), agent.describe()
    # The library's user level line is the logger's too, at info.
    assert ("info", "Starting Pontra Client") in lines, agent.describe()


def test_unknown_level_name_is_named_once_and_the_run_goes_on(sandbox):
    sandbox.set_hostname(CAMERA_HOSTNAME)
    agent = sandbox.start(program("pontra-agent-cli"), ["-f", "web:http:127.0.0.1:8080"],
                          env={"QEL_API_HOST": CLI_TOKEN_HOST, "SPDLOG_LEVEL": "verbose,pontra-app=loud"})
    agent.wait_output(REFUSED, timeout=WAIT)
    agent.signal(15)
    assert agent.wait_exit(timeout=WAIT) == 0, agent.describe()
    assert agent.stderr == ('SPDLOG_LEVEL: no such level in "verbose", "pontra-app=loud", skipped; the levels '
                            "are trace, debug, info, warning (warn), error (err), critical and off\n"), \
        agent.describe()
