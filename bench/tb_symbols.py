#!/usr/bin/python3
"""Reads the snapshots of the tb_profile plugin (bench/tb_profile.c) and says
where the instructions went: per function of the program and of the shared
libraries it mapped, resolved offline from the ELF files' symbol tables
(arm-linux-gnueabihf-nm, -readelf), and the system calls by kind.

  tb_symbols.py BEFORE AFTER [--top 20] [--per-bytes N]

prints the difference of two snapshots; arm_bench.py --profile uses the
functions below for each bulk load.

Debian's libraries and its ssh client are stripped to their dynamic symbols
(libc's full table is read from libc6-dbg's debug file when installed):
code of a function that is not exported (OpenSSL's assembler routines among
them) shows as "local code after NAME", NAME being the exported symbol before
it, with the object's file offset of the block nearest that symbol.
"""

import argparse
import bisect
import collections
import functools
import os
import re
import subprocess

TRIPLET = "arm-linux-gnueabihf"
UNISTD = f"/usr/{TRIPLET}/include/asm/unistd-eabi.h"


class Snapshot:
    def __init__(self, path):
        self.maps = []          # (start, end, offset, path), guest addresses
        self.syscalls = {}      # number: (calls, bytes)
        self.insns = collections.Counter()  # block start: instructions run
        with open(path) as f:
            for line in f:
                kind, _, rest = line.partition(" ")
                if kind == "tb":
                    vaddr, n, execs = rest.split()
                    self.insns[int(vaddr, 16)] += int(n) * int(execs)
                elif kind == "sys":
                    num, calls, nbytes = (int(x) for x in rest.split())
                    self.syscalls[num] = (calls, nbytes)
                elif kind == "map":
                    start, end, offset, name = rest.rstrip("\n").split(" ", 3)
                    self.maps.append((int(start, 16), int(end, 16), int(offset, 16), name))
        self.maps.sort()


def difference(before, after):
    """(instructions per block start, {syscall: (calls, bytes)}, maps) of the
    work between two snapshots of one process."""
    insns = collections.Counter(after.insns)
    insns.subtract(before.insns)
    sys = {}
    for num, (calls, nbytes) in after.syscalls.items():
        c0, b0 = before.syscalls.get(num, (0, 0))
        if calls - c0:
            sys[num] = (calls - c0, nbytes - b0)
    return +insns, sys, after.maps


@functools.lru_cache(maxsize=None)
def syscall_names():
    names = {}
    try:
        with open(UNISTD) as f:
            for line in f:
                m = re.match(r"#define __NR_(\w+)\s+\(__NR_SYSCALL_BASE\s*\+\s*(\d+)\)", line)
                if m:
                    names[int(m.group(2))] = m.group(1)
    except OSError:
        pass
    return names


def syscall_name(num):
    return syscall_names().get(num, f"syscall {num}")


def debug_file(path):
    """The separate debug file of a Debian library, by its build ID (libc6-dbg
    installs libc's), or None."""
    out = subprocess.run([f"{TRIPLET}-readelf", "-n", path], capture_output=True,
                         text=True).stdout
    m = re.search(r"Build ID: ([0-9a-f]{2})([0-9a-f]+)", out)
    if not m:
        return None
    debug = f"/usr/lib/debug/.build-id/{m.group(1)}/{m.group(2)}.debug"
    return debug if os.path.exists(debug) else None


class ElfObject:
    """The load segments and the function symbols of one ELF file."""

    def __init__(self, path):
        self.path = path
        self.loads = []         # (file offset, file size, vaddr)
        out = subprocess.run([f"{TRIPLET}-readelf", "-lW", path], capture_output=True,
                             text=True).stdout
        for line in out.splitlines():
            f = line.split()
            if f and f[0] == "LOAD":
                self.loads.append((int(f[1], 16), int(f[4], 16), int(f[2], 16)))
        symbols = {}
        sources = [[path], ["-D", path]]
        debug = debug_file(path)
        if debug:
            sources.append([debug])
        for source in sources:
            out = subprocess.run([f"{TRIPLET}-nm", "-S", "-C", "--defined-only", *source],
                                 capture_output=True, text=True).stdout
            for line in out.splitlines():
                f = line.split(maxsplit=3)
                if len(f) == 4 and f[2] in "tTwWi":
                    addr, size, name = int(f[0], 16), int(f[1], 16), f[3]
                elif len(f) == 3 and f[1] in "tTwWi":
                    addr, size, name = int(f[0], 16), 0, f[2]
                else:
                    continue
                addr &= ~1      # Thumb functions carry bit 0
                name = name.split("@")[0]
                if size >= symbols.get(addr, (0, ""))[0]:
                    symbols[addr] = (size, name)
        self.starts = sorted(symbols)
        self.symbols = [symbols[a] for a in self.starts]

    def vaddr_of(self, file_offset):
        for offset, size, vaddr in self.loads:
            if offset <= file_offset < offset + size:
                return file_offset - offset + vaddr
        return None

    def function(self, vaddr):
        i = bisect.bisect_right(self.starts, vaddr) - 1
        if i < 0:
            return "code before the first symbol"
        size, name = self.symbols[i]
        if size == 0 or vaddr < self.starts[i] + size:
            return name
        return f"local code after {name}"


@functools.lru_cache(maxsize=None)
def elf_object(path):
    return ElfObject(path)


def short_name(path):
    return path.rsplit("/", 1)[-1]


def by_function(insns, maps):
    """{(object, function): instructions}."""
    starts = [m[0] for m in maps]
    out = collections.Counter()
    for vaddr, count in insns.items():
        i = bisect.bisect_right(starts, vaddr) - 1
        if i < 0 or vaddr >= maps[i][1]:
            out[("?", "unmapped (signal return, qemu's own pages)")] += count
            continue
        start, _, offset, path = maps[i]
        obj = elf_object(path)
        elf_vaddr = obj.vaddr_of(vaddr - start + offset)
        name = obj.function(elf_vaddr) if elf_vaddr is not None else "outside its load segments"
        out[(short_name(path), name)] += count
    return out


def by_object(functions):
    out = collections.Counter()
    for (obj, _), count in functions.items():
        out[obj] += count
    return out


def print_functions(functions, per, unit_name, top, indent="  "):
    """The top functions with instructions per unit and their share."""
    total = sum(functions.values())
    if not total:
        print(f"{indent}no instructions")
        return
    print(f"{indent}{'G/' + unit_name:>9} {'share':>6}  function (object)")
    for (obj, name), count in functions.most_common(top):
        print(f"{indent}{count / per / 1e9:9.3f} {count / total:6.1%}  {name} ({obj})")
    rest = total - sum(c for _, c in functions.most_common(top))
    print(f"{indent}{rest / per / 1e9:9.3f} {rest / total:6.1%}  the rest")
    print(f"{indent}{total / per / 1e9:9.3f} {1:6.1%}  total")
    objects = ", ".join(f"{obj} {count / total:.1%}"
                        for obj, count in by_object(functions).most_common(6))
    print(f"{indent}by object: {objects}")


def print_syscalls(sys, per, unit_name, indent="  "):
    """System calls by kind, per unit, and the bytes per call where the call
    returns a byte count."""
    io = {"read", "write", "readv", "writev", "recv", "send", "recvfrom", "sendto", "recvmsg",
          "sendmsg", "splice", "sendfile64"}
    total = sum(calls for calls, _ in sys.values())
    print(f"{indent}{'calls/' + unit_name:>12} {'bytes/call':>11}  system call")
    for num, (calls, nbytes) in sorted(sys.items(), key=lambda kv: -kv[1][0]):
        name = syscall_name(num)
        per_call = f"{nbytes / calls:,.0f}" if name in io else "-"
        print(f"{indent}{calls / per:12,.0f} {per_call:>11}  {name}")
    print(f"{indent}{total / per:12,.0f} {'':>11}  all")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--top", type=int, default=20)
    parser.add_argument("--per-bytes", type=float, default=float(1 << 30),
                        help="divide by this many bytes carried (default 1 GiB)")
    args = parser.parse_args()
    insns, calls, maps = difference(Snapshot(args.before), Snapshot(args.after))
    per = args.per_bytes / (1 << 30)
    print_functions(by_function(insns, maps), per, "GiB", args.top)
    print()
    print_syscalls(calls, per, "GiB")


if __name__ == "__main__":
    main()
