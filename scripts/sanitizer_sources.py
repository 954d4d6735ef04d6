#!/usr/bin/env python3
"""Prints the library sources that a sanitizer build's test binaries link,
read off the objects of a built tree of the same sources: the library objects
that the test objects reach through their undefined symbols, transitively.
A sanitizer build then compiles those instead of every library file.

usage: sanitizer_sources.py BUILD_DIR PROJECT_DIR TEST_SOURCE...

TEST_SOURCE paths are relative to variant/test. Prints one CMake list
(sources joined by ';'). Exits non-zero, printing why on stderr, when the tree
cannot answer (a missing or out-of-date object); the caller then compiles
every library file. In a unity tree an object holds a batch of files: a batch
reached brings all of its files, and a test file's batch seeds with all of its
test files (a coarser choice, still a sound one)."""
import glob
import re
import os
import subprocess
import sys

LIBRARIES = ("qbase", "qreaddata", "qdriver")
STRONG = set("TDBRGSC")
WEAK = set("WVu")
# A stage object that a test makes by its registered name is reached by that
# name at run time, never by a symbol.
STAGE = re.compile(r'TemplateAlgoBuilder<[^>]*>\s+\w+\s*\(\s*"([^"]+)"')
INCLUDE = re.compile(r'^#include\s+"([^"]+)"', re.M)


def fail(why):
    sys.stderr.write("sanitizer_sources: %s\n" % why)
    sys.exit(1)


def symbols(objects):
    """(defined strong, defined weak, undefined) symbol sets per object."""
    out = {o: (set(), set(), set()) for o in objects}
    for start in range(0, len(objects), 200):
        batch = objects[start:start + 200]
        text = subprocess.run(["nm", "-P", "-A", *batch], check=True, capture_output=True, text=True).stdout
        for line in text.splitlines():
            head, sep, rest = line.partition(": ")
            f = rest.split()
            if not sep or len(f) < 2 or head not in out:
                continue
            name, kind = f[0], f[1]
            strong, weak, undefined = out[head]
            if kind in STRONG:
                strong.add(name)
            elif kind in WEAK:
                weak.add(name)
            elif kind == "U":
                undefined.add(name)
    return out


def test_texts(test_root, tests):
    """The test sources and the test headers they include, transitively."""
    texts, queue, seen = [], [os.path.join(test_root, t) for t in tests], set()
    while queue:
        path = os.path.normpath(queue.pop())
        if path in seen or not os.path.exists(path):
            continue
        seen.add(path)
        with open(path, errors="replace") as f:
            text = f.read()
        texts.append(text)
        for inc in INCLUDE.findall(text):
            queue += [os.path.join(os.path.dirname(path), inc), os.path.join(test_root, inc)]
    return "\n".join(texts)


def named_stages(test_root, tests, source_of):
    """Objects registering a stage whose name the tests spell."""
    texts, out = test_texts(test_root, tests), []
    for obj, srcs in sorted(source_of.items()):
        names = []
        for src in srcs:
            with open(src, errors="replace") as f:
                names += STAGE.findall(f.read())
        if any('"%s"' % n in texts for n in names):
            out.append(obj)
    return out


def batches(root):
    """{object: [source]} of the unity batches under a target's object folder."""
    out = {}
    for obj in glob.glob(os.path.join(root, "Unity", "unity_*.cxx.o")):
        with open(obj[:-2], errors="replace") as f:
            out[obj] = INCLUDE.findall(f.read())
    return out


def current(obj, srcs):
    for src in srcs:
        if os.path.getmtime(src) > os.path.getmtime(obj):
            fail("%s is newer than its object" % src)


def main():
    if len(sys.argv) < 4:
        fail("usage: sanitizer_sources.py BUILD_DIR PROJECT_DIR TEST_SOURCE...")
    build, project, tests = sys.argv[1], sys.argv[2], sys.argv[3:] + ["TestMain.cpp"]
    test_root = os.path.join(project, "variant", "test")
    test_batches = {}
    for root in glob.glob(os.path.join(build, "variant", "test", "CMakeFiles", "*.dir")):
        test_batches.update(batches(root))
    seeds = []
    for t in dict.fromkeys(tests):
        src = os.path.join(test_root, t)
        found = glob.glob(os.path.join(build, "variant", "test", "CMakeFiles", "*.dir", t + ".o"))
        found += [o for o, srcs in test_batches.items() if src in srcs]
        if not found:
            fail("no object of test file %s in %s" % (t, build))
        newest = max(found, key=os.path.getmtime)
        current(newest, test_batches.get(newest, [src]))
        seeds.append(newest)

    source_of = {}
    for lib in LIBRARIES:
        root = os.path.join(build, "variant", "CMakeFiles", lib + ".dir")
        for obj in glob.glob(os.path.join(root, "src", "**", "*.cpp.o"), recursive=True):
            src = os.path.join(project, "variant", os.path.relpath(obj, root)[:-2])
            if os.path.exists(src):
                source_of[obj] = [src]
        for obj, srcs in batches(root).items():
            if all(os.path.exists(s) for s in srcs):
                source_of[obj] = srcs
    for obj, srcs in source_of.items():
        current(obj, srcs)
    known = set(s for srcs in source_of.values() for s in srcs)
    for sub in ("base", "readdata", "algo", "driver"):
        for src in glob.glob(os.path.join(project, "variant", "src", sub, "**", "*.cpp"), recursive=True):
            if src not in known and not src.endswith(os.path.join("driver", "main.cpp")):
                fail("no object of %s" % src)

    table = symbols(sorted(source_of) + seeds)
    strong_def, weak_def = {}, {}
    for obj in sorted(source_of):
        strong, weak, _ = table[obj]
        for s in strong:
            strong_def.setdefault(s, obj)
        for s in weak:
            weak_def.setdefault(s, obj)

    named = named_stages(test_root, tests, source_of)
    needed, queue = set(named), list(seeds) + named
    while queue:
        obj = queue.pop()
        strong, weak, undefined = table[obj]
        for s in undefined:
            if s in strong or s in weak:
                continue
            target = strong_def.get(s) or weak_def.get(s)
            if target and target not in needed:
                needed.add(target)
                queue.append(target)
    print(";".join(sorted(s for o in needed for s in source_of[o])), end="")


if __name__ == "__main__":
    main()
