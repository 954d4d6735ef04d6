#!/usr/bin/env python3
"""The variants that the HAPLOTYPE records of a haplotype BAM carry, as a
sites-only VCF (unsorted, repeats kept): each CIGAR read against the
reference, insertions and deletions with their anchor base.

hap_bam_events.py HAP.bam REF.fa[.gz] OUT.vcf
"""
import re
import subprocess
import sys

bam, ref, out = sys.argv[1:4]
contigs = []
with open(ref + ".fai") as f:
    for line in f:
        name, length = line.split("\t")[:2]
        contigs.append((name, int(length)))

cache = {}


def window(contig, start, end):
    """Reference bases of 1-based [start, end]."""
    key = (contig, start, end)
    if key not in cache:
        fa = subprocess.run(["samtools", "faidx", ref, "%s:%d-%d" % (contig, start, end)], capture_output=True,
                            text=True, check=True).stdout
        cache[key] = "".join(fa.splitlines()[1:]).upper()
    return cache[key]


records = set()
view = subprocess.run(["samtools", "view", bam], capture_output=True, text=True, check=True).stdout
for line in view.splitlines():
    f = line.split("\t")
    if f[0] != "HAPLOTYPE":
        continue
    contig, pos, cigar, seq = f[2], int(f[3]), f[5], f[9]
    ops = [(int(n), op) for n, op in re.findall(r"(\d+)([MIDNSHP=X])", cigar)]
    span = sum(n for n, op in ops if op in "MDN=X")
    w = window(contig, max(1, pos - 1), pos + span)
    base = max(1, pos - 1)  # 1-based position of w[0]
    r, q = pos, 0
    for n, op in ops:
        if op in "M=X":
            for i in range(n):
                if seq[q + i] != w[r + i - base]:
                    records.add((contig, r + i, w[r + i - base], seq[q + i]))
            r += n
            q += n
        elif op == "I":
            anchor = w[r - 1 - base]
            records.add((contig, r - 1, anchor, anchor + seq[q:q + n]))
            q += n
        elif op == "D":
            anchor = w[r - 1 - base]
            records.add((contig, r - 1, anchor + w[r - base:r - base + n], anchor))
            r += n
        elif op == "S":
            q += n

with open(out, "w") as o:
    o.write("##fileformat=VCFv4.2\n")
    for name, length in contigs:
        o.write("##contig=<ID=%s,length=%d>\n" % (name, length))
    o.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    for c, p, a, b in sorted(records, key=lambda x: ([n for n, _ in contigs].index(x[0]), x[1], x[2], x[3])):
        o.write("%s\t%d\t.\t%s\t%s\t.\t.\t.\n" % (c, p, a, b))
