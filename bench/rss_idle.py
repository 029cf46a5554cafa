#!/usr/bin/python3
"""Where a running process's resident memory goes, from /proc/PID/smaps.

    /usr/bin/python3 bench/rss_idle.py --pid PID [--top N] [--json FILE]

Prints one row per group of mappings, largest Rss first, in KiB: every file
by its name (all its segments together: code, read-only data, relocated
data), [heap], [stack], the stack of every other thread, glibc's per-thread
malloc arenas, and the remaining anonymous mappings grouped by size and
permissions. Meant for a device process sitting idle with its tunnel up; it
starts nothing and changes nothing. Thread stacks are found through the
stack pointer in /proc/PID/task/TID/syscall, which needs the same rights as
ptrace (root, or the process's own user with ptrace_scope 0); without it
they are counted as anonymous mappings.
"""

import argparse
import collections
import json
import os
import re
import sys

FIELDS = ("Size", "Rss", "Pss", "Private_Dirty", "Swap")
HEADER_RE = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) (\S{4}) \S+ \S+ \d+\s*(.*)$")


def read_smaps(pid):
    """A list of mappings: start, end, perms, path and the FIELDS in KiB."""
    mappings = []
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            m = HEADER_RE.match(line)
            if m:
                mappings.append({"start": int(m.group(1), 16), "end": int(m.group(2), 16),
                                 "perms": m.group(3), "path": m.group(4).strip(),
                                 **{k: 0 for k in FIELDS}})
                continue
            key, _, rest = line.partition(":")
            if key in FIELDS and mappings:
                mappings[-1][key] = int(rest.split()[0])
    return mappings


def thread_stack_pointers(pid):
    """{tid: (name, stack pointer)} for the threads whose pointer can be read:
    those waiting in a system call, which at idle is all of them."""
    found = {}
    for tid in sorted(os.listdir(f"/proc/{pid}/task"), key=int):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/syscall") as f:
                words = f.read().split()
        except OSError:
            continue
        # "nr arg1 .. arg6 sp pc" while in a call; "running" or "-1 sp pc" otherwise.
        if len(words) >= 3 and words[0] != "running":
            found[int(tid)] = (name, int(words[-2], 16))
    return found


def is_malloc_arena(mapping, following):
    """glibc reserves a thread's arena as an aligned power-of-two block
    (64 MiB on 64-bit, 1 MiB on 32-bit) and opens it read-write as it grows:
    a read-write anonymous part followed by the inaccessible rest."""
    if mapping["path"] or mapping["perms"] != "rw-p" or following is None:
        return False
    if following["path"] or following["perms"] != "---p" or following["start"] != mapping["end"]:
        return False
    span = following["end"] - mapping["start"]
    return span >= (1 << 20) and span & (span - 1) == 0 and mapping["start"] % span == 0


def size_label(kib):
    return f"{kib // 1024} MiB" if kib >= 1024 and kib % 1024 == 0 else f"{kib} KiB"


def group_mappings(pid, mappings):
    """{group name: summed FIELDS and a count of mappings}."""
    stacks = thread_stack_pointers(pid)
    main_tid = int(pid)
    groups = collections.OrderedDict()

    def add(name, mapping):
        g = groups.setdefault(name, {"file": bool(mapping["path"]) and not name.startswith(("[", "thread")),
                                     "mappings": 0, **{k: 0 for k in FIELDS}})
        g["mappings"] += 1
        for k in FIELDS:
            g[k] += mapping[k]

    for i, m in enumerate(mappings):
        following = mappings[i + 1] if i + 1 < len(mappings) else None
        owners = [f"{name} ({tid})" for tid, (name, sp) in stacks.items()
                  if tid != main_tid and m["start"] <= sp < m["end"]]
        path = m["path"]
        if owners:
            add("thread stack: " + ", ".join(owners), m)
        elif path.startswith("["):
            add(path, m)
        elif path:
            add(os.path.basename(path.replace(" (deleted)", "")), m)
        elif is_malloc_arena(m, following):
            add("malloc arenas (threads)", m)
        elif m["perms"] == "---p":
            # Guard pages and the unopened rest of arenas: address space only.
            add("anon ---p (guards, reserved)", m)
        else:
            add(f"anon {m['perms']} {size_label(m['Size'])}", m)
    return groups


def status_rss(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("Name", "VmRSS", "VmHWM", "RssAnon", "RssFile", "RssShmem", "Threads"):
                out[key] = rest.strip()
    return out


def print_table(pid, groups, top):
    status = status_rss(pid)
    rows = sorted(groups.items(), key=lambda kv: (-kv[1]["Rss"], kv[0]))
    width = max([len(name) for name, _ in rows[:top]] + [len("total")])
    print(f"pid {pid} ({status.get('Name', '?')}), {status.get('Threads', '?')} threads: "
          f"VmRSS {status.get('VmRSS')}, VmHWM {status.get('VmHWM')}, "
          f"RssAnon {status.get('RssAnon')}, RssFile {status.get('RssFile')}")
    print(f"{'group':<{width}} {'maps':>5} {'Size':>9} {'Rss':>8} {'Pss':>8} "
          f"{'Priv_Dirty':>10} {'Swap':>6}   (KiB)")
    for name, g in rows[:top]:
        print(f"{name:<{width}} {g['mappings']:>5} {g['Size']:>9} {g['Rss']:>8} {g['Pss']:>8} "
              f"{g['Private_Dirty']:>10} {g['Swap']:>6}")
    if len(rows) > top:
        rest = {k: sum(g[k] for _, g in rows[top:]) for k in ("mappings",) + FIELDS}
        label = f"{len(rows) - top} more groups"
        print(f"{label:<{width}} {rest['mappings']:>5} {rest['Size']:>9} {rest['Rss']:>8} "
              f"{rest['Pss']:>8} {rest['Private_Dirty']:>10} {rest['Swap']:>6}")
    total = {k: sum(g[k] for _, g in rows) for k in ("mappings",) + FIELDS}
    print(f"{'total':<{width}} {total['mappings']:>5} {total['Size']:>9} {total['Rss']:>8} "
          f"{total['Pss']:>8} {total['Private_Dirty']:>10} {total['Swap']:>6}")
    # Files shared with other processes count fully in Rss but only in part
    # in Pss; Private_Dirty is what this process alone costs the device.
    files = sum(g["Rss"] for _, g in rows if g["file"])
    print(f"file-backed Rss {files} KiB, the rest (heap, stacks, anonymous) "
          f"{total['Rss'] - files} KiB")
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--top", type=int, default=40, help="rows to print (default 40)")
    parser.add_argument("--json", help="also write the groups to this file")
    args = parser.parse_args()
    try:
        groups = group_mappings(args.pid, read_smaps(args.pid))
    except FileNotFoundError:
        sys.exit(f"no process {args.pid}")
    print_table(args.pid, groups, args.top)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"pid": args.pid, "status": status_rss(args.pid), "groups": groups}, f,
                      indent=1)


if __name__ == "__main__":
    main()
