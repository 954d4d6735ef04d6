#!/usr/bin/env python3
"""Independent count of the bases a recalibration run observes for
substitutions: SAM records on standard input (already restricted by flags),
known sites as 'chrom<TAB>start0<TAB>end' lines in argv[1]. A base counts
when its read has MAPQ other than 0 and 255 and no N operation, it is not
soft-clipped, its quality is at least 6, its base is A, C, G or T, and it
does not lie on a known site. Prints the total."""
import bisect
import re
import sys

sites = {}
for line in open(sys.argv[1]):
    c, s, e = line.split()
    sites.setdefault(c, []).append((int(s), int(e)))
for c in sites:
    sites[c].sort()
starts = {c: [s for s, _ in v] for c, v in sites.items()}
maxlen = max([e - s for v in sites.values() for s, e in v] + [1])

total = 0
for line in sys.stdin:
    f = line.rstrip("\n").split("\t")
    flag, chrom, pos, mapq, cigar, seq, qual = int(f[1]), f[2], int(f[3]) - 1, int(f[4]), f[5], f[9], f[10]
    if mapq in (0, 255) or cigar == "*" or "N" in cigar:
        continue
    ops = [(int(n), o) for n, o in re.findall(r"(\d+)([MIDNSHP=X])", cigar)]
    # Aligned part: reference position per read base (insertions: None).
    q = 0
    r = pos
    part = []  # (read index, ref pos or None)
    refs = []  # converted ops of the aligned part: (kind, len)
    for n, o in ops:
        if o == "S":
            q += n
        elif o in "M=X":
            for j in range(n):
                part.append((q + j, r + j))
            refs.append(("M", n))
            q += n
            r += n
        elif o == "I":
            for j in range(n):
                part.append((q + j, None))
            refs.append(("I", n))
            q += n
        elif o == "D":
            refs.append(("D", n))
            r += n
    if not part:
        continue
    L = len(part)
    lead_del = 0
    for kind, n in refs:
        if kind == "D":
            lead_del += n
        else:
            break
    span_start, span_end = pos + lead_del, r

    def offset(p):
        rr, c = pos, 0
        for kind, n in refs:
            if kind == "M":
                if p < rr + n:
                    return c + p - rr
                c += n
                rr += n
            elif kind == "I":
                c += n
            else:
                if p < rr + n:
                    return max(c - 1, 0)
                rr += n
        return L - 1

    masked = [False] * L
    lst = sites.get(chrom, [])
    lo = bisect.bisect_left(starts.get(chrom, []), span_start - maxlen)
    for s, e in lst[lo:]:
        if s >= span_end:
            break
        if e <= span_start:
            continue
        o1 = 0 if s < span_start else offset(s)
        o2 = L - 1 if e > span_end else offset(e - 1)
        for o in range(o1, o2 + 1):
            masked[o] = True
    for k, (qi, _) in enumerate(part):
        if masked[k]:
            continue
        if qual == "*":
            qv = 255
        else:
            qv = ord(qual[qi]) - 33
        if qv < 6 or seq[qi].upper() not in "ACGT":
            continue
        total += 1
print(total)
