#!/usr/bin/env python3
"""Checks that a unity build calls what the file-by-file build calls.

usage: unity_symbols.py FILE_TREE UNITY_TREE

Both trees built from the same sources with the same build type. For every
library batch of UNITY_TREE, the outside symbols its object needs must be
those its files' own objects in FILE_TREE need, less those the batch defines.
A symbol needed file by file but no longer by the batch means a call that
binds, in the batch, to something else (another file's helper or overload,
or a name that a `using namespace` of an earlier file brought in); it is
printed with the batch. Exits non-zero when there is any. A virtual call
that the batch devirtualises (the derived class now in view) also shows: read
each one."""
import glob
import os
import re
import subprocess
import sys

INCLUDE = re.compile(r'^#include "([^"]+)"', re.M)


def table(obj):
    out = subprocess.run(["nm", "-P", obj], check=True, capture_output=True, text=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        f = line.split()
        if len(f) < 2:
            continue
        (undefined if f[1] == "U" else defined).add(f[0])
    return defined, undefined


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    files, unity = sys.argv[1], sys.argv[2]
    project = None
    bad = 0
    for batch in sorted(glob.glob(os.path.join(unity, "variant", "CMakeFiles", "*.dir", "Unity", "unity_*.cxx"))):
        root = os.path.dirname(os.path.dirname(batch))
        target = os.path.basename(root)
        with open(batch) as f:
            srcs = INCLUDE.findall(f.read())
        if project is None:
            project = srcs[0][:srcs[0].index("/variant/src/")]
        defined, needed = set(), set()
        for src in srcs:
            rel = os.path.relpath(src, os.path.join(project, "variant"))
            obj = os.path.join(files, "variant", "CMakeFiles", target, rel + ".o")
            if not os.path.exists(obj):
                sys.exit("no object %s" % obj)
            d, u = table(obj)
            defined |= d
            needed |= u
        bd, bu = table(batch + ".o")
        # The standard library's out-of-line copies come and go with inlining.
        lost = sorted(x for x in (needed - defined) - bu if not re.match(r"_ZN?St|__cxa_", x))
        if lost:
            bad += len(lost)
            print("%s/%s: needed file by file, not by the batch:" % (target, os.path.basename(batch)))
            for s in lost:
                print("  " + s)
    print("%d symbols lost" % bad, file=sys.stderr)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
