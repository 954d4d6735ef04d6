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
from itertools import zip_longest

import numpy as np

LN10 = math.log(10)
PRIOR = [math.log10(0.9 * math.exp(-2.0 * d * d)) if d < 20 else -sys.float_info.max for d in range(41)]
ERR = [-q / 10.0 for q in range(61)]
COR = [math.log10(1 - 10 ** (-q / 10.0)) if q else -math.inf for q in range(61)]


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

    CODE = np.full(256, 4, dtype=np.int64)
    for i, c in enumerate(b"ACGT"):
        CODE[c] = i

    def decode(code, k):
        if code < 0:
            return None
        return "".join("ACGT"[(code >> (2 * (k - 1 - j))) & 3] for j in range(k))

    def shifted(a, m, fill):
        # a[g + m] at every g, fill where that leaves the array.
        out = np.full_like(a, fill)
        if m > 0:
            out[:-m] = a[m:]
        elif m < 0:
            out[-m:] = a[:m]
        else:
            out[:] = a
        return out

    def contexts(codes, local, first, last, n, k, reverse):
        # The k bases ending at each position in the read's direction (the
        # reverse complement for reverse reads) as 2-bit codes in string
        # order, -1 where the window leaves the bases of quality above 2 or
        # holds other letters than A, C, G, T. Arrays span a batch of reads;
        # windows that cross into another read are masked by the span.
        fwd_val, rev_val = np.zeros_like(codes), np.zeros_like(codes)
        fwd_bad, rev_bad = np.zeros(len(codes), dtype=bool), np.zeros(len(codes), dtype=bool)
        for j in range(k):
            f = shifted(codes, j - k + 1, 4)
            fwd_val = fwd_val * 4 + (f & 3)
            fwd_bad |= f > 3
            r = shifted(codes, k - 1 - j, 4)
            rev_val = rev_val * 4 + (3 - (r & 3))
            rev_bad |= r > 3
        lo = np.where(reverse, first, np.maximum(first, first + k - 1))
        hi = np.where(reverse, last - k + 1, last)
        inside = (local >= lo) & (local <= hi) & (n >= k)
        out = np.where(reverse, np.where(rev_bad, -1, rev_val), np.where(fwd_bad, -1, fwd_val))
        out[~inside] = -1
        return out

    rg_names, rg_ids = [], {}  # read groups by first appearance

    # Expected characters in dense tables, filled on first use: QUAL by
    # (read group, quality, context, cycle), BI and BD together by (read
    # group, context, cycle). Cycles index from -span to span, the last
    # slot standing for no cycle; the tables start again when a longer read
    # needs a wider span.
    nqc, nic = 4 ** km + 1, 4 ** ki + 1
    state = {"span": 0, "rgs": 0, "q": None, "id": None}

    def tables(span, rgs):
        if span > state["span"] or rgs > state["rgs"]:
            span, rgs = max(span, state["span"]), max(rgs, state["rgs"])
            ncy = 2 * span + 2
            state.update(span=span, rgs=rgs, q=np.full(rgs * 94 * nqc * ncy, -1, dtype=np.int16),
                         id=np.full(rgs * nic * ncy, -1, dtype=np.int32))
        return state["span"], state["q"], state["id"]

    def fill(table, keys, make):
        got = table[keys]
        miss = got < 0
        if miss.any():
            for key in np.unique(keys[miss]).tolist():
                table[key] = make(key)
            got = table[keys]
        return got

    def expected(rg_of, q, cm, cyc, ci, icyc, span, nrg):
        span, tq, tid = tables(span, nrg)
        ncy = 2 * span + 2

        def cycle_of(y):
            return None if y == ncy - 1 else y - span

        def make_q(key):
            rest, y = divmod(key, ncy)
            rest, c = divmod(rest, nqc)
            r, qq = divmod(rest, 94)
            if qq < 6:
                return qq + 33
            return ord(qual_char(rg_names[r], qq, decode(c - 1, km), cycle_of(y)))

        def make_id(key):
            rest, y = divmod(key, ncy)
            r, c = divmod(rest, nic)
            rg, ctx, cy = rg_names[r], decode(c - 1, ki), cycle_of(y)
            return (ord(indel_char(rg, 1, ctx, cy)) << 8) | ord(indel_char(rg, 2, ctx, cy))

        wq = fill(tq, ((rg_of * 94 + q) * nqc + cm + 1) * ncy + cyc + span, make_q)
        both = fill(tid, (rg_of * nic + ci + 1) * ncy + np.where(icyc == NO_CYCLE, ncy - 1, icyc + span), make_id)
        return wq.astype(np.uint8), (both >> 8).astype(np.uint8), (both & 255).astype(np.uint8)

    NO_CYCLE = np.iinfo(np.int64).max

    def check(batch):
        # batch: (name, rg, seq, qual, flag, got QUAL, got BI, got BD) of reads with qualities.
        lens = np.array([len(b[2]) for b in batch], dtype=np.int64)
        starts = np.concatenate(([0], np.cumsum(lens)[:-1]))
        read = np.repeat(np.arange(len(batch)), lens)
        local = np.arange(int(lens.sum())) - starts[read]
        codes = CODE[np.frombuffer("".join(b[2] for b in batch).encode(), dtype=np.uint8)]
        qual = np.frombuffer("".join(b[3] for b in batch).encode(), dtype=np.uint8).astype(np.int64) - 33
        flags = np.array([b[4] for b in batch], dtype=np.int64)
        for b in batch:
            if b[1] not in rg_ids:
                rg_ids[b[1]] = len(rg_names)
                rg_names.append(b[1])
        rg_idx = np.array([rg_ids[b[1]] for b in batch], dtype=np.int64)
        good_pos = np.where(qual > 2, local, -1)
        last_r = np.maximum.reduceat(good_pos, starts)
        first_r = np.minimum.reduceat(np.where(qual > 2, local, 1 << 40), starts)
        none = last_r < 0
        first_r[none], last_r[none] = 1 << 40, -1
        n = lens[read]
        rev = (flags[read] & 0x10) != 0
        second = ((flags[read] & 1) != 0) & ((flags[read] & 0x80) != 0)
        first, last = first_r[read], last_r[read]
        cm = contexts(codes, local, first, last, n, km, rev)
        ci = contexts(codes, local, first, last, n, ki, rev)
        cyc = np.where(rev, n - local, local + 1)
        cyc = np.where(second, -cyc, cyc)
        icyc = np.where((local >= 4) & (local < n - 4), cyc, NO_CYCLE)
        rg_of = rg_idx[read]
        wq, wi, wd = expected(rg_of, qual, cm, cyc, ci, icyc, int(lens.max()), len(rg_names))
        for tag, want, col in (("QUAL", wq, 5), ("BI", wi, 6), ("BD", wd, 7)):
            got = "".join(b[col] or "" for b in batch)
            want = want.tobytes().decode()
            if want == got:
                continue
            for j, b in enumerate(batch):
                w = want[starts[j]:starts[j] + lens[j]]
                if w != b[col]:
                    sys.exit("%s %s: expected %s got %s" % (b[0], tag, w, b[col]))
            sys.exit("%s differs" % tag)

    views = []

    def view(path):
        views.append(subprocess.Popen(["samtools", "view", path], stdout=subprocess.PIPE, text=True))
        return views[-1].stdout

    reads = bases = 0
    batch = []
    for a, b in zip_longest(view(sys.argv[2]), view(sys.argv[3])):
        if a is None or b is None:
            sys.exit("%s holds more records than %s" % (sys.argv[2 if b is None else 3], sys.argv[3 if b is None else 2]))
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
        batch.append((fa[0], rg, fa[9], fa[10], int(fa[1]), fb[10], tags.get("BI"), tags.get("BD")))
        reads += 1
        bases += len(fa[9])
        if len(batch) == 4096:
            check(batch)
            batch = []
    if batch:
        check(batch)
    for v, path in zip(views, sys.argv[2:4]):
        if v.wait():
            sys.exit("samtools view %s failed" % path)
    print("checked %d reads, %d bases" % (reads, bases))


if __name__ == "__main__":
    main()
