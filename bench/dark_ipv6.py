#!/usr/bin/python3
"""How long the camera agent takes to bring its tunnel up, and back after
the cloud drops it, when every cloud name resolves to an IPv6 address the
network does not carry before a working IPv4 one. Prints figures; asserts
nothing.

    bench/dark_ipv6.py [--rounds N] BUILD_DIR [BUILD_DIR...]

Each round runs the agent of BUILD_DIR in a fresh namespace (the
arrangement of tests/integration/test_address_families.py). Needs root.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "peer"))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))

import netns  # noqa: E402
from pki import make_pki, make_server_cert  # noqa: E402


def one_round(build, pki, cert, bound):
    # The integration helpers read the build folder at import.
    import test_address_families as t
    import test_real_binary as r
    box = netns.Sandbox(r.HOSTS, pki.ca_bundle, hostname=r.CAMERA_HOSTNAME,
                        addresses=(t.DARK_V6, "127.0.0.1"))
    try:
        t.dark_ipv6(box)
        peer = r.start_peer(box, cert)
        r.provision(peer)
        started = time.monotonic()
        agent = box.start(os.path.join(build, "pontra-agent"))
        session = peer.wait_session(timeout=bound)
        session.hello(timeout=bound)
        up = time.monotonic() - started
        dropped = time.monotonic()
        session.drop()
        second = peer.wait_session(timeout=bound)
        second.hello(timeout=bound)
        back = time.monotonic() - dropped
        r.stop_with_sigterm(agent)
        return up, back
    finally:
        box.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("builds", nargs="+")
    args = parser.parse_args()
    pki = make_pki(tempfile.mkdtemp(prefix="dark-ipv6-pki-"))
    import test_real_binary as r
    cert = make_server_cert(pki, r.HOSTS)
    for build in args.builds:
        os.environ["PONTRA_BUILD_DIR"] = build
        ups, backs = [], []
        for _ in range(args.rounds):
            up, back = one_round(build, pki, cert, bound=60)
            ups.append(up)
            backs.append(back)
        print(f"{build}: tunnel up {statistics.median(ups):.2f} s after the start, back"
              f" {statistics.median(backs):.2f} s after a drop (median of {args.rounds};"
              f" up {', '.join(f'{u:.2f}' for u in ups)}; back {', '.join(f'{b:.2f}' for b in backs)})")


if __name__ == "__main__":
    main()
