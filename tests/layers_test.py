"""The converter's files call each other one way only: read from the
symbols of the converter library's objects (nm), each file's calls go to
files below it, and no two files call each other, directly or round a
loop. A platform half (_posix, _win) counts as its own file.

    layers_test.py LIBRARY   (the converter's static library)
"""
import collections
import subprocess
import sys


def symbols(library, flag):
    """object -> its symbols (mangled) of the kind nm's flag lists: those it
    defines for others (code and data, not weak copies of inline code), or
    those it needs."""
    out = subprocess.run(["nm", "-A", flag, library], capture_output=True, text=True, check=True).stdout
    found = collections.defaultdict(set)
    for line in out.splitlines():
        archive, member, rest = line.split(":", 2)
        obj = member.split(".")[0]
        fields = rest.split()
        found.setdefault(obj, set())
        if flag == "-u" and len(fields) == 2:
            found[obj].add(fields[1])
        elif flag == "--defined-only" and len(fields) == 3 and fields[1] in "TDBR":
            found[obj].add(fields[2])
    return found


def loops(edges):
    """The strongly connected parts of more than one file (Tarjan)."""
    index, low, stack, on, out, n = {}, {}, [], set(), [], [0]

    def visit(v):
        index[v] = low[v] = n[0]
        n[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            part = []
            while True:
                w = stack.pop()
                on.discard(w)
                part.append(w)
                if w == v:
                    break
            if len(part) > 1:
                out.append(sorted(part))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return out


def main():
    library = sys.argv[1]
    defined = symbols(library, "--defined-only")
    owner = {}
    for obj, syms in defined.items():
        for s in syms:
            owner.setdefault(s, obj)
    edges = collections.defaultdict(set)
    for obj, syms in symbols(library, "-u").items():
        for s in syms:
            if owner.get(s, obj) != obj:
                edges[obj].add(owner[s])
    for obj in sorted(defined):
        print("%-14s -> %s" % (obj, " ".join(sorted(edges.get(obj, ()))) or "-"))
    found = loops(edges)
    if not defined:
        sys.exit("no objects read from %s" % library)
    if found:
        sys.exit("files that call each other: %s" % "; ".join(" ".join(p) for p in found))
    print("no two files call each other, directly or round a loop")


if __name__ == "__main__":
    main()
