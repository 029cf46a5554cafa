#!/usr/bin/python3
"""How much the agent's memory grows while the cloud sends more than a camera
can hold. Prints figures; asserts nothing.

    /usr/bin/python3 bench/cloud_memory.py [--build DIR] [--armhf [--cpu MODEL]]

Runs the command-line agent as built (from DIR, default build/; with --armhf
the armhf build in build-armhf/ under qemu-arm) in a network namespace (root)
against the test cloud peer, a fresh agent for every row, and prints the
growth of its VmHWM over the figure at idle with the tunnel up:

  300 x 1 MiB      300 data messages of 1 MiB to a service that does not
                   read yet, which then reads everything
  256 MiB message  one data message of 256 MiB in one frame, to a service
                   that reads
  1000 x 1 MiB     1,000 connections, 1 MiB each, to services that do not
                   read yet, which then read everything

Under qemu the figures are the emulator's process: the guest's memory plus
the emulator's own, which grows with the code it has translated.
"""

import argparse
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [os.path.join(ROOT, "tests", "integration"), os.path.join(ROOT, "tests", "peer")]

import netns  # noqa: E402
from cloud_loads import MIB, Tunnel, one_message, to_late_readers  # noqa: E402
from pki import make_pki  # noqa: E402

ROWS = [
    ("300 x 1 MiB", lambda t: to_late_readers(t, 1, 300 * MIB, MIB)),
    ("256 MiB message", lambda t: one_message(t, 256 * MIB)),
    ("1000 x 1 MiB", lambda t: to_late_readers(t, 1000, MIB, MIB)),
]


def armhf_program(build_dir, cpu, workdir):
    """A script that runs the armhf agent under qemu-arm; the sandbox execs
    it, so the pid it reports is the emulator's."""
    path = os.path.join(workdir, "pontra-agent-cli-armhf")
    cpu_args = f"-cpu {cpu} " if cpu else ""
    with open(path, "w") as f:
        f.write(f"#!/bin/sh\nexec qemu-arm {cpu_args}-L / {build_dir}/pontra-agent-cli \"$@\"\n")
    os.chmod(path, 0o755)
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", help="build folder (default build/, or build-armhf/ with --armhf)")
    parser.add_argument("--armhf", action="store_true", help="the armhf build under qemu-arm")
    parser.add_argument("--cpu", help="qemu-arm's -cpu model (with --armhf)")
    args = parser.parse_args()

    reason = netns.available()
    if reason:
        sys.exit(f"network namespaces unavailable: {reason}")
    workdir = tempfile.mkdtemp(prefix="cloud-memory-")
    pki = make_pki(workdir)
    if args.armhf:
        build = args.build or os.path.join(ROOT, "build-armhf")
        program = armhf_program(os.path.abspath(build), args.cpu, workdir)
        wait = 300.0
    else:
        build = args.build or os.path.join(ROOT, "build")
        program = os.path.join(os.path.abspath(build), "pontra-agent-cli")
        wait = 60.0
    if not os.access(os.path.join(os.path.abspath(build), "pontra-agent-cli"), os.X_OK):
        sys.exit(f"{build}/pontra-agent-cli not built")

    label = "armhf under qemu-arm" + (f" -cpu {args.cpu}" if args.cpu else "") if args.armhf else "x86"
    print(f"agent: {program} ({label})")
    print(f"{'load':<18}{'idle VmHWM':>12}{'growth':>10}{'cloud out':>12}  delivered")
    for name, load in ROWS:
        tunnel = Tunnel(pki, program, wait=wait)
        try:
            result = load(tunnel)
            if len(result) == 4:
                written, frames, growth, whole = result
                out = f"{written}/{frames}"
            else:
                growth, whole = result
                out = "-"
            print(f"{name:<18}{tunnel.idle_hwm / 1024:>9.1f} MiB{growth / 1024:>6.1f} MiB{out:>12}  "
                  f"{'whole, in order' if whole else 'CUT OR OUT OF ORDER'}", flush=True)
        finally:
            tunnel.close()


if __name__ == "__main__":
    main()
