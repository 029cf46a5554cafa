#!/usr/bin/python3
"""Instructions of one reconnect on the camera's instruction set, resumed and
full: the armhf tunnel client (tunnel_harness) under qemu-arm with the
insn_count plugin, against the cloud peer of the tests (Python's ssl, one
server context), on a CPU model without AES instructions and one with them.

A reconnect is what follows the cloud dropping the WebSocket: the proxy API
asked again and the WebSocket opened again, two TLS handshakes. The peer
drops the WebSocket, and the count is taken once the device has gone quiet
before the drop and after the new session's hello. Before a "full"
reconnect the peer replaces its TLS context (new ticket keys, as a restarted
server), so neither handshake can resume; before a "resumed" one it keeps it.
Reconnects alternate between the two kinds. The device's idle work during
the reconnect's wait is in every figure; its rate is printed beside them.
The device reads an empty OpenSSL configuration (the library's defaults, as
on a camera) unless --system-openssl-conf is given.
Prints figures, never judges them.

Run through bench/arm_run.sh BUILD_DIR --reconnect, which builds the plugin
and the armhf harness.
"""

import argparse
import os
import shlex
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "peer"))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))

from arm_bench import Counter  # noqa: E402
from cloud_peer import CloudPeer, Response, make_token  # noqa: E402
from harness import Harness  # noqa: E402
from pki import make_pki  # noqa: E402

SERIAL = "accc8e0a1b2c"
MAC = "ac:cc:8e:0a:1b:2c"
WAIT = 120.0    # anything under the emulator


def reconnects(args, cpu, pki, workdir):
    """[(kind, instructions, seconds, [session_reused of its handshakes])]
    and the idle rate (instructions per second) for one CPU model."""
    counter = Counter(os.path.join(workdir, f"insns-{cpu}"))
    peer = CloudPeer(pki.server_cert, pki.server_key).start()
    harness = None
    try:
        peer.serve_provisioning(make_token())
        # Every host is "localhost" here, so the WebSocket would resume the
        # ticket that the proxy API's connection just brought: a full
        # reconnect renews the server's context again as that request comes.
        renew_at_endpoint = []

        def endpoint_then_renew(request):
            if renew_at_endpoint:
                renew_at_endpoint.clear()
                peer.renew_tls()
            return Response.json({"domain": "localhost", "path": "/device-ws"})
        peer.set_http_handler("/api/ws-endpoint", endpoint_then_renew)
        os.environ["PONTRA_HARNESS_WRAPPER"] = shlex.join(
            [args.qemu, "-cpu", cpu, "-L", "/", "-plugin", f"{args.plugin},out={counter.path}"])
        harness = Harness(args.harness, [
            "--port", peer.port, "--api-host", "localhost", "--serial", SERIAL, "--mac", MAC,
            "--forward", "echo:tcp:127.0.0.1:9"],
            env={"SSL_CERT_FILE": pki.ca_bundle, "SSL_CERT_DIR": pki.trust_dir,
                 **({"OPENSSL_CONF": args.openssl_conf} if args.openssl_conf else {})})
        session = peer.wait_session(timeout=WAIT)
        session.hello(timeout=WAIT)

        quiet = counter.settled()
        time.sleep(2.0)
        idle_rate = (counter.settled() - quiet) / 2.0

        results = []
        for turn in range(2 * args.turns):
            kind = "resumed" if turn % 2 == 0 else "full"
            if kind == "full":
                peer.renew_tls()
                renew_at_endpoint.append(True)
            before = counter.settled()
            first_request = len(peer.requests)
            count = len(peer.sessions)
            started = time.monotonic()
            session.drop()
            session = peer.wait_for(lambda: len(peer.sessions) > count and peer.sessions[count],
                                    timeout=WAIT, what="the next session")
            session.hello(timeout=WAIT)
            seconds = time.monotonic() - started
            after = counter.settled()
            reused = [r.session_reused for r in peer.requests[first_request:]]
            results.append((kind, after - before, seconds, reused))
            print(f"  {cpu} {kind}: {after - before} instructions, {seconds:.2f} s, "
                  f"handshakes resumed {reused}", flush=True)
        return results, idle_rate
    finally:
        if harness is not None:
            harness.close(timeout=WAIT)
        peer.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--harness", required=True, help="the armhf tunnel_harness")
    parser.add_argument("--plugin", required=True, help="insn_count.so")
    parser.add_argument("--qemu", default="qemu-arm")
    parser.add_argument("--cpus", nargs="+", default=["cortex-a7", "max"])
    parser.add_argument("--turns", type=int, default=5, help="reconnects of each kind")
    parser.add_argument("--key-type", default="ec", choices=("ec", "rsa"),
                        help="the server certificate's key (and its CA's)")
    parser.add_argument("--system-openssl-conf", action="store_true",
                        help="the device reads the machine's OpenSSL configuration (its "
                             "groups, signature algorithms) rather than the library's defaults")
    args = parser.parse_args()

    workdir = tempfile.mkdtemp(prefix="reconnect-cost-")
    # The library's own defaults, as a camera has them (key exchange X25519
    # first), unless asked: a machine's configuration may put another group
    # first, whose cost then outweighs everything else in a handshake.
    args.openssl_conf = None
    if not args.system_openssl_conf:
        args.openssl_conf = os.path.join(workdir, "openssl-defaults.cnf")
        open(args.openssl_conf, "w").close()
    print(f"{os.cpu_count()} CPUs; load average {os.getloadavg()[0]:.2f}; "
          f"server key {args.key_type}; device OpenSSL configuration "
          f"{'the machine' + chr(39) + 's' if args.system_openssl_conf else 'the library defaults'}",
          flush=True)
    pki = make_pki(os.path.join(workdir, "pki"), key_type=args.key_type)
    rows = []
    try:
        for cpu in args.cpus:
            results, idle_rate = reconnects(args, cpu, pki, workdir)
            by_kind = {}
            for kind, insns, seconds, reused in results:
                expected = kind == "resumed"
                if reused and all(r == expected for r in reused):
                    by_kind.setdefault(kind, []).append((insns, seconds))
                else:
                    print(f"  {cpu} {kind}: left out, handshakes resumed {reused}")
            rows.append((cpu, by_kind, idle_rate))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    print()
    print("| CPU model | full reconnect | resumed reconnect | resumed / full | idle instructions/s |")
    print("|---|---|---|---|---|")
    for cpu, by_kind, idle_rate in rows:
        full = statistics.median(i for i, _ in by_kind.get("full", [(0, 0)]))
        resumed = statistics.median(i for i, _ in by_kind.get("resumed", [(0, 0)]))
        ratio = f"{resumed / full:.2f}" if full else "-"
        print(f"| {cpu} | {full / 1e6:.2f} M | {resumed / 1e6:.2f} M | {ratio} | {idle_rate / 1e3:.1f} k |")
    print("(medians of the reconnects of each kind whose handshakes all were of that kind;"
          " M = 10^6 instructions)")


if __name__ == "__main__":
    main()
