#!/usr/bin/env python3
"""Error-free amplicon pairs of a treated and a mock sample carrying known
edits at cut sites, and the records, AD, DP, ReadHash and PV the gene-edit
stage must write for them.

usage: simulate_edits.py REF_PIECE.fa OUTDIR [art|big]
       simulate_edits.py cigars BAM

REF_PIECE.fa holds one contig (a piece of the shared reference). OUTDIR gets
t_1.fq t_2.fq m_1.fq m_2.fq, targets.bed, expected.tsv (one line per record:
POS REF ALT PV and per sample GT AD DP ReadHash, as bcftools query prints them)
and expected_summary.tsv (the summary table's rows). With "art": the edited
amplicons of the second cut site as t_amp.fa and m_amp.fa, one entry per
copy so that the same number of pairs per entry gives the simulated shares
(treated 15:6:4:3:2, mock 500:2:1:1:1 of wild type, insertion, 5-base and
30-base deletion, substitution), and art_target.bed. With "big": pairs of one
400-base amplicon only (wild type, a 5-base and a 120-base deletion after the
anchor), big.bed and big_summary.tsv: the 120-base deletion's reads count as
NON_REF, not as deletions.
"""
import math
import sys
from fractions import Fraction

AMP = 250
READ = 150
CUT = 124  # anchor offset in the amplicon: the cut lies after it
# Amplicon starts (0-based) in the piece; several sit across the seams of
# 2,000- and 10,000-base shards.
STARTS = [1900, 5000, 9880, 13950, 18000]
# Pairs per edit (treated, mock).
COUNTS = {
    "wt": (300, 500),
    "ins": (120, 2),
    "del5": (80, 1),
    "del30": (60, 1),
    "snv": (40, 1),
}
# A rarer substitution in one amplicon gives a p-value well above 0.
OVERRIDE = {4: {"snv": (8, 2)}}
COMP = str.maketrans("ACGT", "TGCA")
B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def name_hash(name):
    h = 0
    for c in name.encode():
        h = (h * 131 + c) & 0xFFFFFFFFFFFFFFFF
    return "".join(B64[(h >> (6 * i)) & 63] for i in range(5))


def read_fasta(path):
    seq = []
    for line in open(path):
        if line.startswith(">"):
            name = line[1:].split()[0]
        else:
            seq.append(line.strip().upper())
    return name, "".join(seq)


def prob(a, b, c, d):
    """Hypergeometric probability of the 2 x 2 table given its margins, exact."""
    if min(a, b, c, d) < 0:
        return Fraction(0)
    r1, r2, c1 = a + b, c + d, a + c
    if r1 == 0 or r2 == 0 or c1 == 0 or b + d == 0:
        return Fraction(1)
    return Fraction(math.comb(r1, a) * math.comb(r2, c), math.comb(r1 + r2, c1))


def fisher(x1, x2, y1, y2):
    p0 = prob(x1, x2, y1, y2)
    tol = p0 * (1 + Fraction(1, 10**10))

    def tail(step):
        s, mono, k = Fraction(0), True, 1
        while True:
            t = (x1 - step * k, x2 + step * k, y1 + step * k, y2 - step * k)
            if min(t) < 0:
                return s, mono
            p = prob(*t)
            if p <= tol:
                s += p
            else:
                mono = False
            k += 1

    s1, m1 = tail(1)
    s2, m2 = tail(-1)
    if m1 and m2:
        return min(p0 + min(s1, s2), Fraction(1))
    return min(p0 + (s1 if m1 else s2), Fraction(1))


def unambiguous(ref, c, length=AMP, sizes=(5, 30)):
    """Edits at anchor c that an aligner can place in one way only."""
    ok = all(ref[c] != ref[c + k] and ref[c + 1] != ref[c + 1 + k] for k in sizes)
    # No repeated 10-mer: the short ends beside a deletion align in one place.
    amp = ref[c - CUT:c - CUT + length]
    kmers = [amp[i:i + 10] for i in range(length - 9)]
    return ok and "N" not in amp and len(set(kmers)) == len(kmers)


def amplicon(ref, start):
    """The amplicon at the first usable start from start: its anchor c, the
    inserted and substituted bases and the fragment of each edit."""
    while not unambiguous(ref, start + CUT):
        start += 1
    amp, o, c = ref[start:start + AMP], CUT, start + CUT
    ins_base = next(b for b in "ACGT" if b != ref[c] and b != ref[c + 1])
    snv_base = next(b for b in "ACGT" if b != ref[c - 2])
    frags = {
        "wt": amp,
        "ins": amp[:o + 1] + ins_base + amp[o + 1:],
        "del5": amp[:o + 1] + amp[o + 6:],
        "del30": amp[:o + 1] + amp[o + 31:],
        "snv": amp[:o - 2] + snv_base + amp[o - 1:],
    }
    return c, ins_base, snv_base, frags


def art(ref_path, out):
    contig, ref = read_fasta(ref_path)
    c, _, _, frags = amplicon(ref, STARTS[1])
    copies = {"t": {"wt": 15, "ins": 6, "del5": 4, "del30": 3, "snv": 2},
              "m": {"wt": 500, "ins": 2, "del5": 1, "del30": 1, "snv": 1}}
    for sample, n in copies.items():
        with open(f"{out}/{sample}_amp.fa", "w") as f:
            for kind, k in n.items():
                for i in range(k):
                    f.write(f">{sample}{kind}{i}\n{frags[kind]}\n")
    with open(f"{out}/art_target.bed", "w") as f:
        f.write(f"{contig}\t{c - 10}\t{c + 10}\tamp\n")


def big(ref_path, out):
    contig, ref = read_fasta(ref_path)
    length, start = 400, 7000
    while not unambiguous(ref, start + CUT, length, (5, 120)):
        start += 1
    amp, o, c = ref[start:start + length], CUT, start + CUT
    frags = {"wt": amp, "del5": amp[:o + 1] + amp[o + 6:], "del120": amp[:o + 1] + amp[o + 121:]}
    counts = {"wt": (300, 500), "del5": (80, 1), "del120": (60, 1)}
    fq = {k: open(f"{out}/{k}.fq", "w") for k in ("t_1", "t_2", "m_1", "m_2")}
    row = ["big", str(sum(n[0] for n in counts.values())), str(sum(n[1] for n in counts.values()))]
    for si, sample in enumerate("tm"):
        for kind, frag in frags.items():
            for i in range(counts[kind][si]):
                name = f"{sample}big_{kind}_{i}"
                r1, r2 = frag[:READ], frag[-READ:].translate(COMP)[::-1]
                fq[sample + "_1"].write(f"@{name}\n{r1}\n+\n{'I' * len(r1)}\n")
                fq[sample + "_2"].write(f"@{name}\n{r2}\n+\n{'I' * len(r2)}\n")
        total = sum(n[si] for n in counts.values())
        dels, nonref = counts["del5"][si], counts["del120"][si]
        # Substitutions, Deletions, Insertions, Indels, NON_REF, modified without and with NON_REF.
        v = [0, dels, 0, dels, nonref, dels, dels + nonref]
        row += [str(x) for x in v] + ["%0.2f" % (v[i] * (100 / total)) for i in (0, 1, 2, 3, 5, 6)]
    for f in fq.values():
        f.close()
    with open(f"{out}/big.bed", "w") as f:
        f.write(f"{contig}\t{c - 10}\t{c + 10}\tbig\n")
    with open(f"{out}/big_summary.tsv", "w") as f:
        f.write("\t".join(row) + "\n")


def cigars(bam):
    """Per indel (first position after the anchor, 0-based; length difference)
    the number of records whose CIGAR carries it, for indels of more than 20."""
    import re
    import subprocess
    text = subprocess.run(["samtools", "view", bam], capture_output=True, text=True, check=True).stdout
    count = {}
    for line in text.splitlines():
        f = line.split("\t")
        pos = int(f[3]) - 1
        for n, op in re.findall(r"(\d+)([MIDNSHP=X])", f[5]):
            n = int(n)
            if op == "I":
                count[(pos, n)] = count.get((pos, n), 0) + 1
            elif op in "MDN=X":
                if op == "D":
                    count[(pos, -n)] = count.get((pos, -n), 0) + 1
                pos += n
    for (pos, d), n in sorted(count.items()):
        if n > 20:
            print(f"{pos}\t{d}\t{n}")


def main():
    if sys.argv[1] == "cigars":
        return cigars(sys.argv[2])
    ref_path, out = sys.argv[1], sys.argv[2]
    if len(sys.argv) > 3 and sys.argv[3] == "art":
        return art(ref_path, out)
    if len(sys.argv) > 3 and sys.argv[3] == "big":
        return big(ref_path, out)
    contig, ref = read_fasta(ref_path)
    fq = {k: open(f"{out}/{k}.fq", "w") for k in ("t_1", "t_2", "m_1", "m_2")}
    expected = []
    bed = []
    summary = []
    for ai, start in enumerate(STARTS):
        c, ins_base, snv_base, frags = amplicon(ref, start)
        s = c - 2
        names = {}
        for si, sample in enumerate("tm"):
            for kind, frag in frags.items():
                n = OVERRIDE.get(ai, {}).get(kind, COUNTS[kind])[si]
                names[(sample, kind)] = []
                for i in range(n):
                    name = f"{sample}{ai}_{kind}_{i}"
                    names[(sample, kind)].append(name)
                    r1 = frag[:READ]
                    r2 = frag[-READ:].translate(COMP)[::-1]
                    fq[sample + "_1"].write(f"@{name}\n{r1}\n+\n{'I' * len(r1)}\n")
                    fq[sample + "_2"].write(f"@{name}\n{r2}\n+\n{'I' * len(r2)}\n")
        bed.append(f"{contig}\t{c - 10}\t{c + 10}\tcut{ai}")
        # Summary row: every pair is in the target; each edit's pairs are
        # edited reads of its class.
        row = [f"cut{ai}", str(sum(len(names[("t", k)]) for k in COUNTS)),
               str(sum(len(names[("m", k)]) for k in COUNTS))]
        for sample in "tm":
            total = sum(len(names[(sample, k)]) for k in COUNTS)
            n = {k: len(names[(sample, k)]) for k in COUNTS}
            dels, ins, subs = n["del5"] + n["del30"], n["ins"], n["snv"]
            counts = [subs, dels, ins, dels + ins, 0, subs + dels + ins, subs + dels + ins]
            row += [str(x) for x in counts]
            row += ["%0.2f" % (counts[i] * (100 / total)) for i in (0, 1, 2, 3, 5, 6)]
        summary.append("\t".join(row))

        def tot(sample):
            return sum(len(names[(sample, k)]) for k in COUNTS)

        # Anchor record: insertion, 5- and 30-base deletions (that order),
        # REF spanning the longest deletion plus the anchor.
        R = ref[c:c + 31]
        alts = [ref[c] + ins_base + ref[c + 1:c + 31], ref[c] + ref[c + 6:c + 31], ref[c]]
        kinds = ["ins", "del5", "del30"]
        pvs, cols = [], []
        for si, sample in enumerate("tm"):
            alt_n = [len(names[(sample, k)]) for k in kinds]
            ref_n = tot(sample) - sum(alt_n)
            hashes = ["|".join(sorted({name_hash(x) for x in names[(sample, k)]})) for k in kinds]
            cols.append(("./.", ",".join(map(str, [ref_n] + alt_n)), str(tot(sample)), ",".join(hashes)))
        # Depth at the anchor: every read's own base, one more per indel read.
        depth = [2 * tot(x) + 2 * sum(len(names[(x, k)]) for k in kinds) for x in "tm"]
        for k in kinds:
            a = [2 * len(names[(x, k)]) for x in "tm"]
            pvs.append("%.3f" % float(fisher(a[0], a[1], depth[0] - a[0], depth[1] - a[1])))
        expected.append([str(c + 1), R, ",".join(alts), ",".join(pvs)] + [v for col in cols for v in col])
        # Substitution record.
        cols = []
        for sample in "tm":
            alt_n = len(names[(sample, "snv")])
            hashes = "|".join(sorted({name_hash(x) for x in names[(sample, "snv")]}))
            cols.append(("./.", f"{tot(sample) - alt_n},{alt_n}", str(tot(sample)), hashes))
        a = [2 * len(names[(x, "snv")]) for x in "tm"]
        d = [2 * tot(x) for x in "tm"]
        pv = "%.3f" % float(fisher(a[0], a[1], d[0] - a[0], d[1] - a[1]))
        expected.append([str(s + 1), ref[s], snv_base, pv] + [v for col in cols for v in col])
    for f in fq.values():
        f.close()
    expected.sort(key=lambda r: int(r[0]))
    with open(f"{out}/expected.tsv", "w") as f:
        for r in expected:
            f.write("\t".join(r) + "\n")
    with open(f"{out}/targets.bed", "w") as f:
        f.write("\n".join(bed) + "\n")
    with open(f"{out}/expected_summary.tsv", "w") as f:
        f.write("\n".join(summary) + "\n")


if __name__ == "__main__":
    main()
