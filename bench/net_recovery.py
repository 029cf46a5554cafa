#!/usr/bin/python3
"""How long the camera agent's tunnel is gone after a network event.

For each case a fresh device and cloud (tests/integration/nettopo.py: two
network namespaces joined by a wired and a mobile veth link, the cloud's
peer on 203.0.113.10), the camera agent of BUILD_DIR with its metrics
endpoint on, its tunnel up and carrying bytes; then the event, and the time
from it to a new WebSocket accepted by the cloud and to bytes through it
again (64 KiB echoed and checked).  Cases:

  address-change    the WebSocket's path dark (its packets dropped by
                    port), a new address added and the default route
                    replaced to use it
  link-down-up      the wired link down, its address gone, up again with a
                    new address and the default route
  default-to-lte    the path dark, the mobile link given an address and the
                    default route moved to it
  ipv6-dark-start   every cloud name resolves first to an IPv6 address
                    whose packets are dropped, then to the IPv4 service
                    address: from the agent's start to traffic
  ipv6-dark-reconn  the same names, the tunnel up; the cloud drops the
                    WebSocket: from the drop to traffic again
  ipv4-start        (reference) IPv4 names only: from start to traffic

A case is run --repeat times (median quoted) when its first run took less
than --quick-below seconds, once otherwise; every wait is bounded by
--max-wait.  Prints a table and the network counters of the agent's
/metrics after each case's last run.  Needs root, iproute2 and nftables.
Nothing is asserted: a case that does not recover within --max-wait shows
as "> N".
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_dir", nargs="?", default=os.path.join(ROOT, "build"),
                        help="build directory holding pontra-agent (default ./build)")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--quick-below", type=float, default=20.0,
                        help="repeat a case only when its first run took less (s)")
    parser.add_argument("--max-wait", type=float, default=90.0,
                        help="bound for each wait of a run (s)")
    parser.add_argument("--cases", default=None,
                        help="comma-separated subset of the cases")
    return parser.parse_args()


ARGS = parse_args()
os.environ["PONTRA_BUILD_DIR"] = os.path.abspath(ARGS.build_dir)
sys.path.insert(0, os.path.join(ROOT, "tests", "peer"))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))

import nettopo  # noqa: E402
from nettopo import NetTopology, Traffic, device_socket, start_cloud, start_rtsp_echo  # noqa: E402
from pki import make_pki, make_server_cert  # noqa: E402
from test_real_binary import HOSTS  # noqa: E402

METRICS_PORT = 9100
COUNTER_PREFIXES = ("pontra_agent_network_", "pontra_agent_tls_handshakes_total",
                    "pontra_agent_last_good_address_uses_total",
                    "pontra_agent_websocket_connects_total", "pontra_agent_websocket_drops_total")


# --- events -------------------------------------------------------------------

def address_change(net, session):
    nettopo.new_address_and_route(net, session.client_address[1])


def link_down_up(net, session):
    nettopo.link_down_and_up_with_a_new_lease(net, session.client_address[1])


def default_to_lte(net, session):
    nettopo.default_route_to_the_mobile_link(net, session.client_address[1])


def cloud_drops_websocket(net, session):
    session.drop()


# name: (IPv6 dark, event or None for "from the start")
CASES = {
    "address-change": (False, address_change),
    "link-down-up": (False, link_down_up),
    "default-to-lte": (False, default_to_lte),
    "ipv6-dark-start": (True, None),
    "ipv6-dark-reconn": (True, cloud_drops_websocket),
    "ipv4-start": (False, None),
}


# --- one run ------------------------------------------------------------------

class Unrecovered(Exception):
    pass


def scrape_counters(net):
    """The network counters of the agent's /metrics, {name: value}; empty
    when the endpoint does not answer."""
    try:
        sock = device_socket(net)
        sock.settimeout(5.0)
        sock.connect(("127.0.0.1", METRICS_PORT))
        sock.sendall(b"GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
        data = b""
        deadline = time.monotonic() + 5.0
        while time.monotonic() < deadline:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
        sock.close()
    except OSError:
        return {}
    counters = {}
    for line in data.decode("utf-8", "replace").splitlines():
        if line.startswith(COUNTER_PREFIXES):
            name, _, value = line.rpartition(" ")
            counters[name] = value
    return counters


def wait_session(peer, since):
    remaining = since + ARGS.max_wait - time.monotonic()
    try:
        return peer.wait_session(timeout=max(0.0, remaining))
    except AssertionError:
        raise Unrecovered() from None


def one_run(pki, cert, program, ipv6_dark, event):
    """(seconds to the new WebSocket, seconds to traffic, what the cloud was
    asked for after the event, the counters of /metrics)."""
    net = NetTopology(pki.ca_bundle, ipv6_dark=ipv6_dark)
    try:
        peer = start_cloud(net, cert)
        start_rtsp_echo(net)
        traffic = Traffic()
        started = time.monotonic()
        agent = net.box.start(program, env={"PONTRA_METRICS": f"127.0.0.1:{METRICS_PORT}"})
        session = wait_session(peer, started)
        if not traffic.echo(session, timeout=ARGS.max_wait):
            raise RuntimeError("bytes through the first tunnel came back changed")
        since, first_request = started, 0
        if event is not None:
            first_request = len(peer.requests)
            event(net, session)
            since = time.monotonic()
            session = wait_session(peer, since)
        at_session = time.monotonic() - since
        if not traffic.echo(session, timeout=max(1.0, since + ARGS.max_wait - time.monotonic())):
            raise RuntimeError("bytes through the tunnel came back changed")
        at_traffic = time.monotonic() - since
        counters = scrape_counters(net)
        if not agent.running():
            raise RuntimeError("the agent ended:\n" + agent.describe())
        return at_session, at_traffic, requests_named(peer.requests[first_request:]), counters
    finally:
        net.close()


def requests_named(requests):
    """What the cloud was asked for during the recovery, in order: "token",
    "api" (the tunnel endpoint) and "ws" (an upgrade)."""
    names = []
    for request in requests:
        if request.is_upgrade:
            names.append("ws")
        elif request.route == "/v1/token":
            names.append("token")
        elif request.route == "/api/ws-endpoint":
            names.append("api")
        else:
            names.append(request.route)
    return " ".join(names)


def seconds(values):
    return "-" if not values else f"{statistics.median(values):.2f}"


def main():
    reason = nettopo.available()
    if reason:
        sys.exit(f"net_recovery: {reason}")
    program = os.path.join(os.path.abspath(ARGS.build_dir), "pontra-agent")
    if not os.access(program, os.X_OK):
        sys.exit(f"net_recovery: {program} not built")
    names = ARGS.cases.split(",") if ARGS.cases else list(CASES)
    unknown = [n for n in names if n not in CASES]
    if unknown:
        sys.exit(f"net_recovery: unknown cases {unknown}; known: {list(CASES)}")
    work = tempfile.mkdtemp(prefix="net-recovery-")
    try:
        pki = make_pki(os.path.join(work, "pki"))
        run_cases(names, pki, make_server_cert(pki, HOSTS), program)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_cases(names, pki, cert, program):

    print(f"build: {os.path.abspath(ARGS.build_dir)}  max wait {ARGS.max_wait:.0f} s")
    rows, counters_by_case = [], {}
    for name in names:
        ipv6_dark, event = CASES[name]
        to_session, to_traffic, misses, asked = [], [], 0, "-"
        runs = 0
        while runs < ARGS.repeat:
            runs += 1
            try:
                s, t, asked, counters = one_run(pki, cert, program, ipv6_dark, event)
            except Unrecovered:
                misses += 1
                break
            to_session.append(s)
            to_traffic.append(t)
            counters_by_case[name] = counters
            print(f"  {name} run {runs}: new WebSocket {s:.2f} s, traffic {t:.2f} s,"
                  f" cloud asked for: {asked}", flush=True)
            if t >= ARGS.quick_below:
                break
        if misses:
            print(f"  {name} run {runs}: nothing within {ARGS.max_wait:.0f} s", flush=True)
        traffic_text = seconds(to_traffic) if not misses else f"> {ARGS.max_wait:.0f}"
        rows.append((name, runs, seconds(to_session), traffic_text,
                     f"{min(to_traffic):.2f}" if to_traffic else "-",
                     f"{max(to_traffic):.2f}" if to_traffic else "-", asked))

    print()
    header = ("case", "runs", "new WS s", "traffic s", "min", "max", "asked (last run)")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    for row in [header] + rows:
        print("  ".join(str(v).ljust(w) for v, w in zip(row, widths)))
    print()
    print("counters on /metrics after each case's last run:")
    for name in names:
        counters = counters_by_case.get(name)
        if not counters:
            print(f"  {name}: (no answer from /metrics)")
            continue
        text = ", ".join(f"{k.replace('pontra_agent_', '')}={v}" for k, v in counters.items())
        print(f"  {name}: {text}")


if __name__ == "__main__":
    main()
