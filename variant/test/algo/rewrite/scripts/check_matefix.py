#!/usr/bin/env python3
"""Checks a Realigner output against its input through samtools view.

Every input record must appear once in the output. Records are equal field by
field except the PG tag (dropped) and, for pairs whose mate fields the mate
fix-up rewrites (primary pairs within max_isize, same contig or one mate
unmapped), the mate position, TLEN, MC, MQ and the position of an unmapped
read placed with its mate; those must equal the values computed here from the
two mates. A realigned record (OC tag) takes its position, CIGAR, MAPQ, OC,
OP and NM from the output, after checks: OC is the input CIGAR, OP the input
position (present exactly when the read moved, by at most 200 bases), MAPQ
the input's plus 10 (at most 254, 255 kept), NM only where the input had one,
no MD. Mate fields are then expected from the realigned mates.

usage: check_matefix.py INPUT.bam OUTPUT.bam MAX_ISIZE
Prints "ok N fixed=F" (and " realigned=R" when some were) or the differences, and exits non-zero on a difference.
"""
import collections
import concurrent.futures
import gc
import re
import subprocess
import sys


def records(path):
    out = subprocess.run(["samtools", "view", path], check=True, stdout=subprocess.PIPE, text=True).stdout
    return [line.split("\t") for line in out.splitlines()]


def ref_len(cigar):
    if cigar == "*":
        return 0
    return sum(int(n) for n, op in re.findall(r"(\d+)([MIDNSHP=X])", cigar) if op in "MDN=X")


def five_prime(r):
    flag, pos, cigar = int(r[1]), int(r[3]), r[5]
    if flag & 16 and cigar != "*":
        return pos + ref_len(cigar) - 1
    return pos


def insert_size(a, b):
    x, y = five_prime(a), five_prime(b)
    return y - x + 1 if y >= x else y - x - 1


def tags(r):
    return {t[:2]: t for t in r[11:] if not t.startswith("PG:")}


def expected(inp, max_isize):
    """The records after mate fix-up: lists of (core fields, tags)."""
    exp = [(list(r[:11]), tags(r)) for r in inp]
    pairs = collections.defaultdict(list)
    for i, r in enumerate(inp):
        if int(r[1]) & 0x901 == 1:
            pairs[r[0]].append(i)
    fixed = 0
    for name, idx in pairs.items():
        if len(idx) != 2:
            continue
        a, b = inp[idx[0]], inp[idx[1]]
        fa, fb = int(a[1]), int(b[1])
        # The first in output order waits for the second, when it may.
        first = a if (int(a[3]), fa & 16, fa) <= (int(b[3]), fb & 16, fb) else b
        ff = int(first[1])
        if ff & 4 and ff & 8:
            continue
        if not (ff & 8 or first[6] == "="):
            continue
        if abs(int(first[8])) > max_isize:
            continue
        ea, eb = exp[idx[0]], exp[idx[1]]
        ua, ub = fa & 4, fb & 4
        if ua and ub:
            for e in (ea, eb):
                e[1].pop("MC", None)
                e[1].pop("MQ", None)
                e[0][8] = "0"
        elif ua or ub:
            (eu, ru), (em, rm) = ((ea, a), (eb, b)) if ua else ((eb, b), (ea, a))
            eu[0][3] = rm[3]
            eu[0][7] = rm[3]
            em[0][7] = rm[3]
            eu[1]["MC"] = "MC:Z:" + rm[5]
            eu[1]["MQ"] = "MQ:i:" + rm[4]
            em[1].pop("MC", None)
            em[1].pop("MQ", None)
            eu[0][8] = em[0][8] = "0"
        else:
            ea[0][7], eb[0][7] = b[3], a[3]
            ea[1]["MC"], eb[1]["MC"] = "MC:Z:" + b[5], "MC:Z:" + a[5]
            ea[1]["MQ"], eb[1]["MQ"] = "MQ:i:" + b[4], "MQ:i:" + a[4]
            if a[2] == b[2]:
                t = insert_size(a, b)
                ea[0][8], eb[0][8] = str(t), str(-t)
            else:
                ea[0][8] = eb[0][8] = "0"
        fixed += 1
    return exp, fixed


def realign(inp, out):
    """Takes the realigned alignments from the output into inp; returns how
    many, or exits on a record that breaks the rules."""
    by_key = {(r[0], r[1], r[9]): r for r in out}
    n = 0
    for i, r in enumerate(inp):
        o = by_key.get((r[0], r[1], r[9]))
        if o is None:
            continue
        ot = tags(o)
        if "OC" not in ot or "OC" in tags(r):
            continue
        it = tags(r)
        bad = []
        if ot["OC"] != "OC:Z:" + r[5]:
            bad.append("OC")
        moved = o[3] != r[3]
        if moved != ("OP" in ot) or (moved and ot["OP"] != "OP:i:" + r[3]):
            bad.append("OP")
        if abs(int(o[3]) - int(r[3])) > 200:
            bad.append("move")
        q = int(r[4])
        if int(o[4]) != (255 if q == 255 else min(q + 10, 254)):
            bad.append("MAPQ")
        if ("NM" in ot) != ("NM" in it) or "MD" in ot:
            bad.append("NM/MD")
        if bad:
            print("realigned record breaks", bad, "\n in ", r, "\n out", o)
            sys.exit(1)
        keep = [t for t in r[11:] if t[:2] not in ("MD", "NM", "OC", "OP")]
        keep += [ot[t] for t in ("OC", "OP", "NM") if t in ot]
        inp[i] = r[:3] + [o[3], o[4], o[5]] + r[6:11] + keep
        n += 1
    return n


def key(core):
    return (core[0], core[1], core[9])


def main():
    # Both decoded side by side: samtools runs outside the interpreter's lock.
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        inp, out = pool.map(records, sys.argv[1:3])
    realigned = realign(inp, out)
    exp, fixed = expected(inp, int(sys.argv[3]))
    want = collections.defaultdict(list)
    for core, t in exp:
        want[key(core)].append((core, sorted(t.values())))
    got = collections.defaultdict(list)
    for r in out:
        got[key(r)].append((list(r[:11]), sorted(tags(r).values()) if True else None))
        if any(t.startswith("PG:") for t in r[11:]):
            print("PG tag kept:", "\t".join(r[:2]))
            sys.exit(1)
    bad = 0
    for k in set(want) | set(got):
        w, g = sorted(want.get(k, [])), sorted(got.get(k, []))
        if w != g:
            bad += 1
            if bad <= 10:
                print("want", w, "\n got", g)
    if len(inp) != len(out) or bad:
        print("records in %d out %d, %d differ" % (len(inp), len(out), bad))
        sys.exit(1)
    print("ok %d fixed=%d" % (len(out), fixed) + (" realigned=%d" % realigned if realigned else ""))


# Millions of small lists and dicts, none in a cycle: the collector's passes
# over them cost several times the check itself.
gc.disable()
main()
