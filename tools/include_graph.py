#!/usr/bin/python3
"""Which folders of tunnel/ include which, checked against the README.

Reads the #include "tunnel/..." lines of every file under tunnel/, prints the
folder -> folder includes with their counts, and exits non-zero when:
  - the folders include each other in a cycle,
  - a folder includes one that README.md's "may include" table does not let it,
  - a file of wire/ reaches a libwebsockets header, directly or through the
    tunnel headers it includes (the message format and the WebSocket byte
    path are plain code over bytes, built and fuzzed without the library).
Files at the top of tunnel/ (the client itself) count as the folder "top".

Usage: tools/include_graph.py [REPO_ROOT]
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
LWS_HEADERS = re.compile(r"^(libwebsockets\.h|libwebsockets/|lws_config\.h)")
NO_LWS_FOLDER = "wire"


def folder_of(rel):
    """tunnel/link/ws_link.h -> link; tunnel/proxy.h -> top."""
    parts = rel.split("/")
    return parts[1] if len(parts) > 2 else "top"


def read_sources(root):
    files = {}
    for dirpath, _, names in os.walk(os.path.join(root, "tunnel")):
        for name in names:
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            with open(path, encoding="utf-8") as f:
                files[rel] = INCLUDE.findall(f.read())
    return files


def read_allowed(root):
    """The table under the README line that holds "may include":
    one folder a line, then the folders it may include ("-" for none)."""
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        lines = f.read().splitlines()
    allowed = {}
    in_table = False
    for line in lines:
        if not in_table:
            in_table = "may include" in line and line.strip().startswith("folder")
            continue
        if line.strip().startswith("```"):
            break
        words = line.replace(",", " ").split()
        if words:
            allowed[words[0]] = set(w for w in words[1:] if w != "-")
    return allowed


def find_cycle(edges):
    """A list of folders that include each other in a ring, or None."""
    graph = {}
    for src, dst in edges:
        graph.setdefault(src, set()).add(dst)
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def lws_reached(rel, files, seen=None):
    """The chain of tunnel headers through which rel reaches a libwebsockets
    header, or None."""
    seen = seen if seen is not None else set()
    seen.add(rel)
    for kind, target in files.get(rel, ()):
        if kind == "<" and LWS_HEADERS.match(target):
            return [rel, target]
        if kind == '"' and target.startswith("tunnel/") and target not in seen:
            chain = lws_reached(target, files, seen)
            if chain:
                return [rel] + chain
    return None


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    files = read_sources(root)
    allowed = read_allowed(root)
    faults = []
    if not files:
        faults.append("no files under tunnel/")
    if not allowed:
        faults.append('README.md has no "folder ... may include" table')

    counts = {}
    for rel, includes in files.items():
        src = folder_of(rel)
        for kind, target in includes:
            if kind != '"' or not target.startswith("tunnel/"):
                continue
            if target not in files:
                faults.append(f"{rel}: includes {target}, which is not there")
                continue
            dst = folder_of(target)
            if dst != src:
                counts[(src, dst)] = counts.get((src, dst), 0) + 1

    for (src, dst), n in sorted(counts.items()):
        print(f"{src} -> {dst} ({n} include{'s' if n != 1 else ''})")
        if src != "top" and dst not in allowed.get(src, set()):
            faults.append(f"{src} -> {dst}: not in README.md's allowed includes")
        if dst == "top":
            faults.append(f"{src} -> top: a folder includes the client itself")

    cycle = find_cycle(counts)
    if cycle:
        faults.append("cycle between folders: " + " -> ".join(cycle))

    wire_files = sorted(rel for rel in files if folder_of(rel) == NO_LWS_FOLDER)
    for rel in wire_files:
        chain = lws_reached(rel, files)
        if chain:
            faults.append(f"{NO_LWS_FOLDER}: reaches a libwebsockets header: " + " -> ".join(chain))
    if wire_files and not any(f.startswith(NO_LWS_FOLDER + ":") for f in faults):
        print(f"{NO_LWS_FOLDER}: no libwebsockets header")

    for fault in faults:
        print("include_graph: " + fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
