#!/usr/bin/env python3
"""Re-computes the recalibrated QUAL, BI and BD of every read from a
recalibration table's rows and compares them with a recalibrated BAM.

usage: apply_reference.py TABLE INPUT.bam OUTPUT.bam

Each quality is the read-group level corrected by the quality level and the
sum of the context and cycle deltas, every level an empirical quality of its
row (a Bayesian estimate with a Gaussian prior around the level above),
rounded and clamped to 1..93. Qualities below 6 stay. The output's OQ must
equal the input's QUAL. Prints "checked N reads, B bases" or the first
difference and exits non-zero."""
import math
import subprocess
import sys
from functools import lru_cache

LN10 = math.log(10)
PRIOR = [math.log10(0.9 * math.exp(-2.0 * d * d)) if d < 20 else -sys.float_info.max for d in range(41)]
ERR = [-q / 10.0 for q in range(61)]
COR = [math.log10(1 - 10 ** (-q / 10.0)) if q else -math.inf for q in range(61)]
# Complements; any other letter stays outside A, C, G, T.
COMP_TABLE = str.maketrans("ACGT", "TGCA")
NOT_ACGT = str.maketrans("", "", "ACGT")


def log10_binom(n, k):
    if k < 0 or k > n:
        return math.nan
    return (math.lgamma(n + 1) - math.lgamma(k + 1) - math.lgamma(n - k + 1)) / LN10


@lru_cache(maxsize=None)
def empirical(obs, reported, errors):
    n, k = obs + 2, int(errors + 0.5) + 1
    if n > 2147483646:
        k = int(k * (2147483646 / n) + 0.5)
        n = 2147483646
    c = log10_binom(n, k)
    best, best_q = -sys.float_info.max, 0
    for q in range(61):
        d = abs(math.trunc(q - reported))
        like = (n - k) * COR[q] + k * ERR[q] + c
        if not math.isfinite(like):
            like = -sys.float_info.max
        score = PRIOR[min(d, 40)] + like
        if score > best:
            best, best_q = score, q
    return float(min(93, best_q))


def cell(x, off):
    r = math.floor(abs(x) + 0.5) * (1 if x >= 0 else -1)
    return int(min(93, max(1, r))) + off


def errors_of(text):
    return round(float(text) * 16777216) / 16777216


def load(path):
    args, rt0, rt1, ctx, cyc = {}, {}, {}, {}, {}
    table = None
    lo_hi = {}
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("#:QUANDREL_QCAL_TABLE:") and line.count(":") >= 3 and not line[22].isdigit():
                table = line.split(":")[2]
                continue
            if not line or line.startswith("#") or "\t" not in line:
                continue
            t = line.split("\t")
            if table == "Arguments":
                args[t[0]] = t[1]
            elif table == "RecalTable0" and t[0] != "ReadGroup":
                rt0[(t[0], "MID".index(t[1]))] = (int(t[4]), errors_of(t[5]), float(t[3]))
            elif table in ("RecalTable1", "RecalTable2") and t[0] != "ReadGroup":
                ev_col = 2 if table == "RecalTable1" else 4
                ev = "MID".index(t[ev_col])
                q = int(t[1]) + (33 if ev else 0)
                if q < 0 or q > 93:
                    continue
                key = (t[0], ev)
                lo, hi = lo_hi.get(key, (255, 0))
                lo_hi[key] = (min(lo, q), max(hi, q))
                if table == "RecalTable1":
                    rt1[(t[0], ev, q)] = (int(t[4]), errors_of(t[5]))
                else:
                    dest = ctx if t[3] == "Context" else cyc
                    dest[(t[0], ev, q, t[2])] = (int(t[6]), errors_of(t[7]))
    return args, rt0, rt1, ctx, cyc, lo_hi


def main():
    args, rt0, rt1, ctx, cyc, lo_hi = load(sys.argv[1])
    km, ki = int(args["mismatches_context_size"]), int(args["indels_context_size"])

    @lru_cache(maxsize=None)
    def value(rg, ev, q, context, cycle):
        off = 33 if ev else 0
        o0, e0, est = rt0[(rg, ev)]
        e_rg = empirical(o0, est, e0)
        lo, hi = lo_hi.get((rg, ev), (255, 0))
        if q < lo or q > hi:
            return cell(e_rg, off)
        p = e_rg
        if (rg, ev, q) in rt1:
            o, e = rt1[(rg, ev, q)]
            p = empirical(o, e_rg, e)
        dc = dy = None
        if context is not None and (rg, ev, q, context) in ctx:
            o, e = ctx[(rg, ev, q, context)]
            dc = empirical(o, p, e) - p
        if cycle is not None and (rg, ev, q, str(cycle)) in cyc:
            o, e = cyc[(rg, ev, q, str(cycle))]
            dy = empirical(o, p, e) - p
        if dy is not None:
            return cell(p + (dc or 0.0) + dy, off)
        if dc is not None:
            return cell(p + dc, off)
        return cell(p, off)

    @lru_cache(maxsize=None)
    def qual_char(rg, q, context, cycle):
        return chr(value(rg, 0, q, context, cycle) + 33)

    @lru_cache(maxsize=None)
    def indel_char(rg, ev, context, cycle):
        return chr(value(rg, ev, 78, context, cycle))

    def contexts(seq, qual, k, reverse):
        # The k bases ending at each position in the read's direction (the
        # reverse complement for reverse reads), None where the window leaves
        # the bases of quality above 2 or holds other letters than A, C, G, T.
        n = len(seq)
        good = [i for i in range(n) if qual[i] > 2]
        out = [None] * n
        if not good:
            return out
        first, last = good[0], good[-1]
        plain = not seq.translate(NOT_ACGT)
        if reverse:
            rc = seq[::-1].translate(COMP_TABLE)
            span = range(first, min(last, last - k + 1) + 1)
            if plain:
                out[span.start:span.stop] = [rc[n - p - k:n - p] for p in span]
                return out
            for p in span:
                w = rc[n - p - k:n - p]
                if not w.translate(NOT_ACGT):
                    out[p] = w
        else:
            span = range(max(first, first + k - 1), last + 1)
            if plain:
                out[span.start:span.stop] = [seq[p - k + 1:p + 1] for p in span]
                return out
            for p in span:
                w = seq[p - k + 1:p + 1]
                if not w.translate(NOT_ACGT):
                    out[p] = w
        return out

    # Expected characters by key, computed on first use: the per-base
    # lookups then run as dictionary hits.
    class Memo(dict):
        def __init__(self, make):
            super().__init__()
            self.make = make

        def __missing__(self, key):
            v = self[key] = self.make(key)
            return v

    memos = {}

    def memos_of(rg):
        if rg not in memos:
            # BI and BD share their keys: one lookup gives both characters.
            memos[rg] = (Memo(lambda k: chr(k[0] + 33) if k[0] < 6 else qual_char(rg, k[0], k[1], k[2])),
                         Memo(lambda k: indel_char(rg, 1, k[0], k[1]) + indel_char(rg, 2, k[0], k[1])))
        return memos[rg]

    def view(path):
        return subprocess.Popen(["samtools", "view", path], stdout=subprocess.PIPE, text=True).stdout

    reads = bases = 0
    for a, b in zip(view(sys.argv[2]), view(sys.argv[3])):
        fa, fb = a.rstrip("\n").split("\t"), b.rstrip("\n").split("\t")
        if fa[0] != fb[0] or fa[1] != fb[1]:
            sys.exit("records out of step: %s %s" % (fa[0], fb[0]))
        tags = dict((t[:2], t[5:]) for t in fb[11:])
        rg = dict((t[:2], t[5:]) for t in fa[11:]).get("RG")
        if fa[10] == "*":
            if fb[10] != "*":
                sys.exit("%s: qualities appeared" % fa[0])
            continue
        if tags.get("OQ") != fa[10]:
            sys.exit("%s: OQ %s differs from the input QUAL" % (fa[0], tags.get("OQ")))
        seq, flag = fa[9], int(fa[1])
        qual = [ord(c) - 33 for c in fa[10]]
        n = len(seq)
        reverse, second = bool(flag & 0x10), bool(flag & 1) and bool(flag & 0x80)
        cm = contexts(seq, qual, km, reverse)
        ci = contexts(seq, qual, ki, reverse)
        cycles = list(range(n, 0, -1)) if reverse else list(range(1, n + 1))
        if second:
            cycles = [-c for c in cycles]
        indel_cycles = [c if 4 <= p < n - 4 else None for p, c in enumerate(cycles)]
        mq, mid = memos_of(rg)
        want_q = "".join(map(mq.__getitem__, zip(qual, cm, cycles)))
        both = "".join(map(mid.__getitem__, zip(ci, indel_cycles)))
        want_i, want_d = both[0::2], both[1::2]
        for name, want, got in (("QUAL", want_q, fb[10]), ("BI", want_i, tags.get("BI")),
                                ("BD", want_d, tags.get("BD"))):
            if want != got:
                sys.exit("%s %s: expected %s got %s" % (fa[0], name, want, got))
        reads += 1
        bases += n
    print("checked %d reads, %d bases" % (reads, bases))


if __name__ == "__main__":
    main()
