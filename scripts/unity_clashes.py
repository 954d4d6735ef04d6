#!/usr/bin/env python3
"""Lists the names that files of one unity batch could take from each other.

usage: unity_clashes.py BUILD_DIR

Reads the batches CMake wrote (BUILD_DIR/**/Unity/unity_*.cxx) and, per
batch, prints: functions of one namespace defined in more than one of its
files (a file-local helper may then resolve a call to another file's overload
without any error), `using namespace` at file scope (it reaches every later
file of the batch) and macros a file defines without undefining them that a
later file of the batch spells. The scan is textual and errs towards listing
too much; a name it lists is to be read, not renamed blindly."""
import glob
import os
import re
import sys

INCLUDE = re.compile(r'^#include "([^"]+)"', re.M)
TOKEN = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|R"(\w*)\(.*?\)\1"', re.S)
KEYWORDS = {"if", "for", "while", "switch", "return", "sizeof", "decltype", "alignof", "static_assert",
            "catch", "defined", "operator", "noexcept", "alignas", "typeid"}
FUNC = re.compile(r'([A-Za-z_]\w*)\s*(?:<[^;{}()]*>)?\s*\($')


def strip(text):
    return TOKEN.sub(lambda m: '""' if m.group(0)[0] in "\"'R" else " ", text)


def scan(path):
    """(functions {(namespace, name)}, using-namespace lines, macros left defined)."""
    with open(path, errors="replace") as f:
        raw = f.read()
    lines = raw.splitlines()
    macros = set()
    for line in lines:
        m = re.match(r'\s*#\s*define\s+(\w+)', line)
        if m:
            macros.add(m.group(1))
        m = re.match(r'\s*#\s*undef\s+(\w+)', line)
        if m:
            macros.discard(m.group(1))
    text = strip("\n".join(l for l in lines if not l.lstrip().startswith("#")))
    funcs, usings = set(), []
    stack = []  # namespace name, '' for anonymous, None for any other brace
    stmt = ""
    depth = 0  # parentheses within the statement
    for ch in text:
        if ch == "(":
            if depth == 0 and all(s is not None for s in stack):
                m = FUNC.search(stmt.rstrip() + "(")
                name = m.group(1) if m else ""
                # members defined out of class, operators and macro calls are not free functions
                if (m and name not in KEYWORDS and not name.isupper()
                        and not re.search(r'(::|operator)\s*$', stmt[:m.start(1)])
                        and not re.search(r'\)[\s\w]*:(?!:)', stmt[:m.start(1)])):
                    head = stmt[:m.start(1)]
                    # a call or initialiser after '=' is not a definition
                    if "=" not in head.replace("==", ""):
                        funcs.add(("::".join(s or "(anon)" for s in stack), m.group(1)))
            depth += 1
            stmt += ch
        elif ch == ")":
            depth = max(0, depth - 1)
            stmt += ch
        elif ch == "{" and depth == 0:
            m = re.search(r'\bnamespace\s*([\w:]*)\s*$', stmt)
            stack.append(m.group(1) if m else None)
            stmt = ""
        elif ch == "}" and depth == 0:
            if stack:
                stack.pop()
            stmt = ""
        elif ch == ";" and depth == 0:
            # inside a named namespace it reaches no other file
            if all(s == "" for s in stack) and re.search(r'\busing\s+namespace\b', stmt):
                usings.append(" ".join(stmt.split()))
            stmt = ""
        else:
            stmt += ch
    return funcs, usings, macros, strip(raw)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    batches = sorted(glob.glob(os.path.join(sys.argv[1], "**", "Unity", "unity_*.cxx"), recursive=True))
    found = 0
    for batch in batches:
        with open(batch) as f:
            files = INCLUDE.findall(f.read())
        infos = [scan(p) for p in files]
        notes = []
        owners = {}
        for path, (funcs, _, _, _) in zip(files, infos):
            for key in funcs:
                owners.setdefault(key, []).append(os.path.basename(path))
        for (ns, name), who in sorted(owners.items()):
            if len(who) > 1:
                notes.append("function %s::%s in %s" % (ns or "(global)", name, ", ".join(who)))
        for i, (path, (_, usings, macros, _)) in enumerate(zip(files, infos)):
            if usings and i + 1 < len(files):
                notes.append("%s: %s" % (os.path.basename(path), "; ".join(usings)))
            for name in sorted(macros):
                later = [os.path.basename(p) for p, info in zip(files[i + 1:], infos[i + 1:])
                         if re.search(r'\b%s\b' % re.escape(name), info[3])]
                if later:
                    notes.append("macro %s of %s spelt in %s" % (name, os.path.basename(path), ", ".join(later)))
        if notes:
            found += len(notes)
            print(os.path.relpath(batch, sys.argv[1]))
            for n in notes:
                print("  " + n)
    print("%d notes in %d batches" % (found, len(batches)), file=sys.stderr)


if __name__ == "__main__":
    main()
