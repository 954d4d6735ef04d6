#!/usr/bin/env python3
"""Prints the library sources that a sanitizer build's test binaries link,
read off the objects of a built tree of the same sources: the library objects
that the test objects reach through their undefined symbols, transitively.
A sanitizer build then compiles those instead of every library file.

usage: sanitizer_sources.py BUILD_DIR PROJECT_DIR TEST_SOURCE...

TEST_SOURCE paths are relative to variant/test. Prints one CMake list
(sources joined by ';'; a file of a unity batch as FILE=N, N its batch, so
that the sanitizer tree batches the chosen files of each release batch
together and meets no clash the release tree does not). Exits non-zero,
printing why on stderr, when the tree cannot answer (a missing or out-of-date
object); the caller then compiles every library file.

In a unity tree an object holds a batch of files, and calls between them
leave no symbol to follow. A symbol of a reached batch is given to the files
that define it by their code (comments and literals left out): 'Class::member'
inside its outer namespaces and classes, with a body, where one spells it so
(always, for a weak symbol: a header's inline code is copied by each user);
else a function's body or a variable's type before its name; else the files
spelling every name of it; else, for a strong symbol, every file of the batch.
A chosen file, and a test file of a batch, needs the batch's outside symbols
and the batch's own symbols that its code, with the project headers it
includes, spells, and the outside ones that no file of the batch spells. The
scan errs towards more files; a file it misses leaves a symbol undefined, so
the sanitizer build fails to link and is made again with every library
file."""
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
UNITY_OBJECT = re.compile(r'^unity_(\d+)_cxx\.cxx\.o$')


def fail(why):
    sys.stderr.write("sanitizer_sources: %s\n" % why)
    sys.exit(1)

IDENT = re.compile(r'[A-Za-z_]\w*')
SPECIAL = re.compile(r'^(?:vtable|typeinfo name|typeinfo|VTT|guard variable|construction vtable|'
                     r'(?:non-|covariant return )?virtual thunk|non-virtual thunk|transaction clone|'
                     r'reference temporary #\d+) (?:for|to) ')
IGNORED = {"std", "const", "volatile", "operator", "unsigned", "signed", "long", "short", "int", "char", "bool",
           "abi", "cxx11", "in", "lambda", "anonymous", "namespace", "__cxx11", "__gnu_cxx", "__1"}


def demangled(names):
    text = subprocess.run(["c++filt"], input="\n".join(names), check=True, capture_output=True,
                          text=True).stdout
    return dict(zip(names, text.splitlines()))


OPERATOR = re.compile(r'\boperator\s*(?:<<=?|>>=?|<=>|->\*?|\(\)|\[\]|[^\w\s(][^\s(]*|\w[^(]*)')


def top_level_words(pretty):
    """The words of a demangled name outside its template arguments and
    parameter lists, qualifiers left out."""
    out, depth = [], 0
    for ch in pretty:
        if ch in "<([{":
            depth += 1
        elif ch in ">)]}":
            depth = max(0, depth - 1)
        elif depth == 0:
            out.append(ch)
    return [w for w in "".join(out).split() if w not in ("const", "volatile", "&", "&&")]


def name_parts(pretty):
    """The identifiers of a demangled name less its return type, template
    arguments and parameters."""
    pretty = SPECIAL.sub("", pretty)
    pretty = OPERATOR.sub("operator", pretty.split("-in-")[0])
    words = top_level_words(pretty)
    return frozenset(i for i in IDENT.findall(words[-1] if words else "") if i not in IGNORED)


def name_chain(pretty):
    """Whether a demangled name is a class's table, and its qualified name's
    components, outermost first."""
    table = SPECIAL.match(pretty)
    pretty = OPERATOR.sub("operator", SPECIAL.sub("", pretty).split("-in-")[0])
    words = top_level_words(pretty)
    return table, [n for n in (words[-1] if words else "").split("::") if n and n != "(anonymous namespace)"]


def definition_marks(pretty):
    """Texts one of which the file defining a class member spells: 'Class::member',
    or for a class's own tables 'Class::', 'class Class', 'struct Class'."""
    table, names = name_chain(pretty)
    if table and names:
        return ["%s::" % names[-1], "class %s" % names[-1], "struct %s" % names[-1]]
    if len(names) >= 2 and re.match(r'^[A-Z]', names[-2]):
        return ["%s::%s" % (names[-2], names[-1])]
    return []


# Comments and literals (numbers first, for their digit separators).
NOT_CODE = re.compile(r'[0-9][0-9a-zA-Z_.\']*|//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def code(path, cache={}):
    """A file's text less comments and literals: a name spelt only there
    needs no symbol."""
    if path not in cache:
        with open(path, errors="replace") as f:
            cache[path] = NOT_CODE.sub(lambda m: m.group(0) if m.group(0)[0].isdigit() else " ", f.read())
    return cache[path]


def defined_within(code_text, chain, is_table):
    """How a text spells a qualified name as a definition can, if it does: the
    longest run of its innermost components ('Class::member', for a table
    'Class::') with the others given as 'namespace X', 'class X' or
    'struct X'."""
    least = 1 if is_table else 2
    for k in range(len(chain), least - 1, -1):
        mark = "::".join(chain[-k:]) + ("::" if is_table else "")
        if mark in code_text and all(re.search(r'\b(?:namespace|class|struct)\s+%s\b' % re.escape(c), code_text)
                                     for c in chain[:-k]):
            return mark
    return None


def has_body(code_text, mark, is_table):
    """Whether a text gives a qualified function (for a table, a member of its
    class) a body."""
    return re.search(r'\b%s%s\s*\([^;{}]*\)[^;{}()]*\{' % (re.escape(mark), "~?\\w+" if is_table else ""),
                     code_text) is not None


def text(path, cache={}):
    """A file's code less template argument lists, as demangled names are
    matched against it without theirs."""
    if path not in cache:
        t = code(path)
        for _ in range(3):
            t = re.sub(r'<[^<>;{}()]*>', '', t)
        cache[path] = re.sub(r'\s*::\s*', '::', t)
    return cache[path]


def tokens(path, cache={}):
    if path not in cache:
        cache[path] = set(IDENT.findall(code(path)))
    return cache[path]


def included_tokens(path, roots, cache={}):
    """Tokens of a file and of the project headers it includes, transitively."""
    if path in cache:
        return cache[path]
    out, queue, seen = set(), [path], set()
    while queue:
        p = os.path.normpath(queue.pop())
        if p in seen or not os.path.exists(p):
            continue
        seen.add(p)
        out |= tokens(p)
        with open(p, errors="replace") as f:
            for inc in INCLUDE.findall(f.read()):
                queue += [os.path.join(os.path.dirname(p), inc)] + [os.path.join(r, inc) for r in roots]
    cache[path] = out
    return out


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
    """Library files registering a stage whose name the tests spell."""
    texts, out = test_texts(test_root, tests), []
    for srcs in source_of.values():
        for src in srcs:
            with open(src, errors="replace") as f:
                names = STAGE.findall(f.read())
            if any('"%s"' % n in texts for n in names):
                out.append(src)
    return sorted(out)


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
    build, project, tests = sys.argv[1], sys.argv[2], sys.argv[3:] + ["TestMain.cpp", "TestUtil.cpp"]
    test_root = os.path.join(project, "variant", "test")
    test_batches = {}
    for root in glob.glob(os.path.join(build, "variant", "test", "CMakeFiles", "*.dir")):
        test_batches.update(batches(root))
    seeds, seed_files = [], []
    for t in dict.fromkeys(tests):
        src = os.path.join(test_root, t)
        found = glob.glob(os.path.join(build, "variant", "test", "CMakeFiles", "*.dir", t + ".o"))
        found += [o for o, srcs in test_batches.items() if src in srcs]
        if not found:
            fail("no object of test file %s in %s" % (t, build))
        newest = max(found, key=os.path.getmtime)
        current(newest, test_batches.get(newest, [src]))
        seeds.append(newest)
        seed_files.append((newest, src))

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
    members = dict(source_of)
    members.update((o, test_batches[o]) for o, _ in seed_files if o in test_batches)
    batched = [o for o, srcs in source_of.items() if len(srcs) > 1]
    pretty = demangled(sorted(set(x for o in batched for part in table[o] for x in part) |
                              set(x for o, _ in seed_files if len(members.get(o, ())) > 1 for x in table[o][2])))
    parts = {}

    def parts_of(sym):
        if sym not in parts:
            p = name_parts(pretty[sym])
            # an operator's own name says nothing: its parameter types do
            parts[sym] = p or frozenset(i for i in IDENT.findall(pretty[sym]) if i not in IGNORED)
        return parts[sym]

    include_roots = [os.path.join(project, "variant", "src"), test_root]
    owners_cache, unspelt = {}, {}

    def owners(obj, sym, undefined_elsewhere):
        key = (obj, sym, undefined_elsewhere)
        if key not in owners_cache:
            strong = sym in table[obj][0]
            is_table, chain = name_chain(pretty[sym])
            marks = definition_marks(pretty[sym])
            who = [f for f in source_of[obj] if any(m in text(f) for m in marks)]
            # Of the files spelling 'Class::member', those that spell it
            # inside its outer namespaces and classes, then those that give
            # it (for a table, a member) a body. A weak symbol comes from a
            # header, where every file that uses it makes its own copy: a file
            # defines it only with a body.
            spelt = {f: defined_within(text(f), chain, is_table) for f in who}
            within = [f for f in who if spelt[f]]
            bodied = [f for f in within if has_body(text(f), spelt[f], is_table)]
            who = (bodied or within or who) if strong else bodied
            # Else a function's or variable's definition: a body after its name
            # and parameters, or a type before its name.
            if not who and strong and chain and not is_table:
                name = re.escape(chain[-1])
                if "(" in pretty[sym]:
                    form = re.compile(r'\b%s\s*\([^;{}]*\)[^;{}()]*\{' % name)
                else:
                    form = re.compile(r'(?<!return)(?<!extern)(?<!case)[\w>*&]\s+(?:\w+::)*%s\s*[=;{\[]' % name)
                p = parts_of(sym)
                who = [f for f in source_of[obj] if p <= tokens(f) and form.search(text(f))]
            # A vtable another object needs is that of a class whose key
            # function is in a file of this batch.
            if not who and (strong or undefined_elsewhere and pretty[sym].startswith("vtable for ")):
                p = parts_of(sym)
                who = [f for f in source_of[obj] if p <= tokens(f)]
                if not who and strong:
                    who = source_of[obj]
            owners_cache[key] = who
        return owners_cache[key]

    def outside(obj):
        strong, weak, undefined = table[obj]
        return [s for s in undefined if s not in strong and s not in weak]

    def unspelt_outside(obj):
        if obj not in unspelt:
            spelt = [included_tokens(f, include_roots) for f in members[obj]]
            unspelt[obj] = [s for s in outside(obj) if not any(parts_of(s) <= t for t in spelt)]
        return unspelt[obj]

    object_of = {f: o for o, srcs in source_of.items() for f in srcs}
    chosen, files = set(), []

    def choose(f):
        if f not in chosen:
            chosen.add(f)
            files.append(f)

    def demand(sym):
        target = strong_def.get(sym) or weak_def.get(sym)
        if target:
            for f in ([source_of[target][0]] if len(source_of[target]) == 1 else owners(target, sym, True)):
                choose(f)

    # A test file of a batch seeds with the batch's outside symbols it spells
    # and those no file of the batch spells, as a library file does.
    for seed, src in seed_files:
        if len(members.get(seed, ())) > 1:
            spelt = included_tokens(src, include_roots)
            for sym in outside(seed):
                if parts_of(sym) <= spelt:
                    demand(sym)
            for sym in unspelt_outside(seed):
                demand(sym)
        else:
            for sym in outside(seed):
                demand(sym)
    for f in named:
        choose(f)
    while files:
        f = files.pop()
        obj = object_of[f]
        if len(source_of[obj]) == 1:
            for sym in outside(obj):
                demand(sym)
            continue
        spelt = included_tokens(f, include_roots)
        strong, weak, _ = table[obj]
        for sym in strong | weak:
            if parts_of(sym) <= spelt:
                for g in owners(obj, sym, False):
                    choose(g)
        for sym in outside(obj):
            if parts_of(sym) <= spelt:
                demand(sym)
        for sym in unspelt_outside(obj):
            demand(sym)
    # A file keeps its release batch as its unity group: a sanitizer tree's
    # batches are then parts of batches that compile together, in the same
    # order, and meet no clash the release tree does not.
    def entry(f):
        m = UNITY_OBJECT.match(os.path.basename(object_of[f]))
        return "%s=%s" % (f, m.group(1)) if m else f
    print(";".join(entry(f) for f in sorted(chosen)), end="")

if __name__ == "__main__":
    main()
