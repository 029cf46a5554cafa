#!/usr/bin/python3
"""Profiles the device side of the tunnel on one bulk transfer each way.

Starts the same pieces as tunnel_bench.py for the tunnel only (cloud_relay,
tunnel_harness, the load_tool service), carries BYTES each way, prints the
throughput and the device's CPU seconds per GiB and, with --perf, records
each direction with `perf record -g` into OUT_DIR/{c2d,d2c}.data. Run it
after bench/run.sh has built BUILD_DIR and its tools:

    /usr/bin/python3 bench/profile.py --build-dir /tmp/bench-build --perf
    perf report -i /tmp/tunnel-profile/c2d.data --no-children --sort dso,sym
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tunnel_bench as tb  # noqa: E402

GIB = 1 << 30


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default="/tmp/bench-build")
    parser.add_argument("--bytes", type=int, default=512 << 20)
    parser.add_argument("--directions", default="c2d,d2c")
    parser.add_argument("--relay-coalesce", action="store_true",
                        help="let the relay pack several frames into one TLS record")
    parser.add_argument("--perf", action="store_true", help="record with perf")
    parser.add_argument("--out-dir", default="/tmp/tunnel-profile")
    args = parser.parse_args()

    tools = {name: os.path.join(args.build_dir, "bench-tools", name)
             for name in ("cloud_relay", "load_tool")}
    harness = os.path.join(args.build_dir, "tests", "tunnel_harness")
    os.makedirs(args.out_dir, exist_ok=True)
    workdir = tempfile.mkdtemp(prefix="tunnel-profile-")
    settings = argparse.Namespace(relay_coalesce=args.relay_coalesce, relay_args="",
                                  tls_ciphersuite="TLS_AES_128_GCM_SHA256",
                                  http_file_size=1024, stall_seconds=10, metrics=None)
    bench = tb.Bench(settings, tools, harness, workdir)
    try:
        bench.pki = tb.make_pki(os.path.join(workdir, "pki"))
        bench.services = tb.LocalServices(tools, workdir, 1024)
        bench.start_tunnel()
        system = bench.systems["tunnel"]
        device, relay = system.device.pid, system.relay.pid
        print(f"device pid {device}; memory (KiB) {tb.memory_kib(device)}", flush=True)
        for direction in args.directions.split(","):
            perf = None
            if args.perf:
                perf = subprocess.Popen(
                    ["perf", "record", *os.environ.get("PONTRA_PERF_CALL_GRAPH", "-g").split(), "-F", "999", "-o",
                     os.path.join(args.out_dir, f"{direction}.data"), "-p", str(device)],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(0.5)
            cpu0, relay0, t0 = tb.cpu_seconds([device]), tb.cpu_seconds([relay]), time.monotonic()
            out = subprocess.run([tools["load_tool"], direction, "127.0.0.1",
                                  str(system.svc_port), str(args.bytes)],
                                 capture_output=True, text=True, timeout=600)
            wall = time.monotonic() - t0
            cpu = tb.cpu_seconds([device]) - cpu0
            relay_cpu = tb.cpu_seconds([relay]) - relay0
            if perf:
                perf.send_signal(2)
                perf.wait()
            print(f"{direction}: {out.stdout.strip()}", flush=True)
            print(f"  {args.bytes / wall / 1e6:.0f} MB/s; device {cpu / (args.bytes / GIB):.2f} "
                  f"CPU s/GiB, {cpu / wall:.2f} of a core; relay {relay_cpu / wall:.2f} of a core",
                  flush=True)
    finally:
        bench.stop()


if __name__ == "__main__":
    main()
