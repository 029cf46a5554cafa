"""A device and its cloud on a network of their own, for changing that
network under a running agent.

The device is the camera agent as built, in a sandbox (netns.py): its own
network and mount namespace, its host name, hosts table and CA bundle.  The
cloud is a second network namespace holding the scripted peer (cloud_peer.py)
on the service address.  Two veth pairs join them, the way a camera has a
wired uplink and a mobile one:

    device                                   cloud
    eth0   198.51.100.2/24  ----------  198.51.100.1/24  cloud-eth0
    wwan0  (no address yet) ----------  192.0.2.1/24     cloud-wwan0
    lo     127.0.0.1 (camera services)  203.0.113.10/32  lo (token service,
                                                         proxy API, WebSocket)

The device's default route goes via 198.51.100.1 and every cloud name in its
hosts table resolves to 203.0.113.10.  The faults a test makes are the
network's own: packets of one connection dropped (nftables in the device's
namespace, by the connection's local port, as when the path it took went
dark), addresses and routes added, replaced and removed, links set down and
up.  Each of these raises the kernel's routing messages inside the device's
namespace as it would on a camera; nothing leaves the two namespaces.

Needs root, iproute2 and nft.  Every command is bounded; close() removes the
processes and both namespaces even after a failure.
"""

import json
import os
import socket
import subprocess
import time

import netns
from cloud_peer import CloudPeer
from services import EchoServer
from test_real_binary import CAMERA_HOSTNAME, HOSTS, echo_through_tunnel, provision

COMMAND_TIMEOUT = 10.0

SERVICE_ADDRESS = "203.0.113.10"
DARK_SERVICE_ADDRESS6 = "2001:db8::10"

ETH = "eth0"
ETH_DEVICE = "198.51.100.2/24"
ETH_DEVICE_NEXT = "198.51.100.3/24"     # the address a new lease gives
ETH_CLOUD = "198.51.100.1/24"
ETH_GATEWAY = "198.51.100.1"
WWAN = "wwan0"
WWAN_DEVICE = "192.0.2.2/24"
WWAN_CLOUD = "192.0.2.1/24"
WWAN_GATEWAY = "192.0.2.1"

RTSP_FORWARD = 1          # the camera's second forward: 127.0.0.1:554
RTSP_PORT = 554

FAULT_TABLE = "pontra_faults"


def _run(argv, stdin=None):
    result = subprocess.run(argv, input=stdin, capture_output=True, text=True,
                            timeout=COMMAND_TIMEOUT)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({result.returncode}):"
                           f" {result.stderr.strip()}")
    return result.stdout


def available():
    """Why the topology cannot be made here, or None when it can."""
    reason = netns.available()
    if reason:
        return reason
    if not os.access("/usr/sbin/nft", os.X_OK):
        return "needs nft (nftables)"
    return None


class NetTopology:
    """The device's sandbox, the cloud's namespace and the links between."""

    def __init__(self, ca_bundle, names=HOSTS, hostname=CAMERA_HOSTNAME,
                 ipv6_dark=False):
        """names: every cloud host name, resolved to the service address;
        with ipv6_dark each of them first resolves to an IPv6 address on the
        device's own lo whose packets are dropped, so that only the IPv4
        address answers."""
        self.names = tuple(names)
        self.box = netns.Sandbox(self.names, ca_bundle, hostname)
        self.cloud = None
        self._fault_table = False
        try:
            self.cloud = netns.NetNamespace()
            self.box.add_cleanup(self.cloud.delete)
            self._join(ETH, ETH_CLOUD, ETH_DEVICE)
            self._join(WWAN, WWAN_CLOUD, None)
            self.cloud_ip("addr", "add", f"{SERVICE_ADDRESS}/32", "dev", "lo")
            self.device_ip("route", "add", "default", "via", ETH_GATEWAY,
                           "dev", ETH)
            if ipv6_dark:
                self.device_ip("addr", "add", f"{DARK_SERVICE_ADDRESS6}/128",
                               "dev", "lo", "nodad")
                self.drop_destination6(DARK_SERVICE_ADDRESS6)
            self.write_hosts(ipv6_dark)
            self.wait_links_up((ETH, WWAN))
        except Exception:
            self.close()
            raise

    # --- set-up -----------------------------------------------------------

    @property
    def device_ns(self):
        return self.box.netns.name

    def device_ip(self, *args):
        return _run(["ip", "-n", self.device_ns, *args])

    def cloud_ip(self, *args):
        return _run(["ip", "-n", self.cloud.name, *args])

    def _join(self, name, cloud_address, device_address):
        _run(["ip", "link", "add", name, "netns", self.device_ns, "type",
              "veth", "peer", "name", f"cloud-{name}", "netns",
              self.cloud.name])
        self.cloud_ip("addr", "add", cloud_address, "dev", f"cloud-{name}")
        self.cloud_ip("link", "set", f"cloud-{name}", "up")
        if device_address:
            self.device_ip("addr", "add", device_address, "dev", name)
        # No IPv6 link-local address: its duplicate detection would end a
        # second after each link up with a routing message of its own, a
        # change the test did not make.
        self.device_ip("link", "set", name, "addrgenmode", "none")
        self.device_ip("link", "set", name, "up")

    def wait_links_up(self, names, timeout=COMMAND_TIMEOUT):
        """Returns once the device's links `names` have their carrier: the
        kernel announces a veth's carrier a moment after it is set up, and a
        program started before would take that for a change."""
        deadline = time.monotonic() + timeout
        while True:
            links = json.loads(self.device_ip("-j", "link", "show"))
            states = {link["ifname"]: link.get("operstate") for link in links}
            if all(states.get(name) == "UP" for name in names):
                return
            if time.monotonic() > deadline:
                raise RuntimeError(f"links not up within {timeout} s: {states}")
            time.sleep(0.05)

    def write_hosts(self, ipv6_dark=False):
        """The device's hosts table, written in place so that a running
        program sees it as it is now."""
        lines = ["127.0.0.1 localhost"]
        for name in self.names:
            if ipv6_dark:
                lines.append(f"{DARK_SERVICE_ADDRESS6} {name}")
            lines.append(f"{SERVICE_ADDRESS} {name}")
        with open(self.box.hosts_file, "w") as f:
            f.write("\n".join(lines) + "\n")

    def cloud_listener(self, port):
        """A TCP socket of the cloud bound to the service address."""
        return self.cloud.listener(port, SERVICE_ADDRESS)

    # --- faults -------------------------------------------------------------

    def _nft(self, script):
        _run(["ip", "netns", "exec", self.device_ns, "nft", "-f", "-"],
             stdin=script)

    def _faults(self):
        if not self._fault_table:
            self._nft(f"""
table inet {FAULT_TABLE} {{
    chain output {{ type filter hook output priority 0; policy accept; }}
    chain input {{ type filter hook input priority 0; policy accept; }}
}}
""")
            self._fault_table = True

    def drop_connection(self, local_port):
        """Every packet of the device's TCP connection from `local_port`
        dropped both ways: the path that connection took went dark, while a
        new connection (another port) goes through."""
        self._faults()
        self._nft(f"add rule inet {FAULT_TABLE} output tcp sport {local_port} drop\n"
                  f"add rule inet {FAULT_TABLE} input tcp dport {local_port} drop\n")

    def drop_destination6(self, address):
        """Every packet the device sends to `address` dropped: connects to it
        get no answer at all, as on a network whose IPv6 goes nowhere."""
        self._faults()
        self._nft(f"add rule inet {FAULT_TABLE} output ip6 daddr {address} drop\n")

    def set_link(self, name, up):
        self.device_ip("link", "set", name, "up" if up else "down")

    def add_address(self, name, address):
        self.device_ip("addr", "add", address, "dev", name)

    def remove_address(self, name, address):
        self.device_ip("addr", "del", address, "dev", name)

    def flush_addresses(self, name):
        self.device_ip("addr", "flush", "dev", name)

    def replace_default_route(self, gateway, name, source=None):
        extra = ["src", source.split("/")[0]] if source else []
        self.device_ip("route", "replace", "default", "via", gateway,
                       "dev", name, *extra)

    def close(self):
        self.box.close()


# --- the cloud and the camera on it -----------------------------------------

def start_cloud(topo, cert):
    """The scripted peer on port 443 of the cloud's service address, serving
    the token and the tunnel endpoint; its scripting errors fail the test at
    cleanup."""
    peer = CloudPeer(cert.cert, cert.key, sock=topo.cloud_listener(443)).start()
    provision(peer)

    def stop():
        peer.stop()
        assert not peer.errors, "cloud peer scripting failed:\n" + \
            "\n".join(peer.errors)
    topo.box.add_cleanup(stop)
    return peer


def start_rtsp_echo(topo):
    """An echo service on the camera's RTSP port, inside the device."""
    server = EchoServer(listener=topo.box.listener(RTSP_PORT)).start()
    topo.box.add_cleanup(server.stop)
    return server


class Traffic:
    """Bytes through the tunnel to the camera's RTSP port and back, checked
    by checksum; each call a new tunnelled connection."""

    def __init__(self):
        self._next_id = 1

    def echo(self, session, size=64 * 1024, timeout=5.0):
        """True when `size` bytes came back as sent within `timeout`;
        AssertionError when they did not come."""
        client_id = self._next_id
        self._next_id += 1
        return echo_through_tunnel(session, client_id, RTSP_FORWARD, size, client_id, timeout=timeout)


def wait_new_session(peer, since, within, what):
    """The next WebSocket the peer accepts, if it comes within `within`
    seconds of the monotonic time `since`; otherwise AssertionError that
    says which change it did not follow."""
    remaining = since + within - time.monotonic()
    try:
        return peer.wait_session(timeout=max(0.0, remaining))
    except AssertionError:
        raise AssertionError(
            f"no new WebSocket within {within} s of {what}"
            f" ({len(peer.sessions)} accepted in all)") from None


def sessions_by(peer, until, more_than):
    """The number of WebSockets the peer accepted, once it is more than
    `more_than` or at the monotonic time `until`, whichever comes first."""
    try:
        peer.wait_for(lambda: len(peer.sessions) > more_than,
                      max(0.0, until - time.monotonic()), "another WebSocket")
    except AssertionError:
        pass
    return len(peer.sessions)


def pong_came(session, count_before, timeout):
    """Whether the agent answered a ping on `session` (its pongs grew past
    `count_before`) within `timeout`."""
    try:
        session.wait_for(lambda: len(session.pongs) > count_before, timeout,
                         "a pong")
        return True
    except AssertionError:
        return False


def device_socket(topo, family=socket.AF_INET):
    """A socket of the device's namespace (e.g. to reach its metrics)."""
    with topo.box.netns.entered():
        return socket.socket(family, socket.SOCK_STREAM)


# --- changes under a dead path (old_port: the WebSocket's local port) ----------

def new_address_and_route(net, old_port):
    net.drop_connection(old_port)
    net.add_address(ETH, ETH_DEVICE_NEXT)
    net.replace_default_route(ETH_GATEWAY, ETH, source=ETH_DEVICE_NEXT)


def link_down_and_up_with_a_new_lease(net, old_port):
    # The old address goes with the link: nothing answers for it any more.
    net.set_link(ETH, False)
    net.flush_addresses(ETH)
    net.set_link(ETH, True)
    net.add_address(ETH, ETH_DEVICE_NEXT)
    net.replace_default_route(ETH_GATEWAY, ETH)


def default_route_to_the_mobile_link(net, old_port):
    net.drop_connection(old_port)
    net.add_address(WWAN, WWAN_DEVICE)
    net.replace_default_route(WWAN_GATEWAY, WWAN)
