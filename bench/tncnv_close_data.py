#!/usr/bin/python3
"""Inputs of a TNcnv run without reads: N simulated tumour het sites and T
targets over the three contigs of the shared reference, with copy-ratio
and allele-fraction stretches.

  tncnv_close_data.py DIR N T
writes DIR/tumor.het, DIR/t.tsv (tangent-normalised table, sample TUMOR),
DIR/t.seg (its CNV segments) and DIR/t.bed (the named targets).
"""
import sys

import numpy as np

d, n, t = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = np.random.default_rng(92)
contigs = [("chr20_10M", 3000000), ("chr20_34M", 3000000), ("ecoli_MG1655", 4600000)]
total = sum(length for _, length in contigs)
# Stretches per contig: (fraction of the contig, log2 ratio, minor fraction)
layout = [(0.3, 0.0, 0.5), (0.2, -1.0, 0.0), (0.2, 0.0, 0.5), (0.1, 0.585, 1 / 3), (0.2, 0.0, 0.0)]
tsv = open(d + "/t.tsv", "w")
tsv.write("contig\tstart\tstop\tname\tTUMOR\n")
bed = open(d + "/t.bed", "w")
seg = open(d + "/t.seg", "w")
seg.write("Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n")
het = open(d + "/tumor.het", "w")
het.write("CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n")
k = 0
for contig, length in contigs:
    nt = int(t * length / total)
    ns = int(n * length / total)
    step = length // nt
    at = 0
    for frac, log2, maf in layout:
        m = int(nt * frac)
        first = at
        values = log2 + rng.normal(0, 0.15, m)
        for i in range(m):
            s = (at + i) * step
            tsv.write("%s\t%d\t%d\tt%d\t%.6f\n" % (contig, s + 1, s + 100, k, values[i]))
            bed.write("%s\t%d\t%d\tt%d\n" % (contig, s, s + 100, k))
            k += 1
        at += m
        seg.write("TUMOR\t%s\t%d\t%d\t%d\t%.6f\t%s\n" % (contig, first * step + 1, (at - 1) * step + 100, m,
                                                       2 ** values.mean(), "-" if log2 < 0 else "+" if log2 > 0 else "0"))
        lo, hi = first * step, at * step
        count = int(ns * frac)
        pos = np.sort(rng.choice(np.arange(lo, hi), count, replace=False))
        depth = 20 + rng.poisson(40, count)
        f = np.where(rng.random(count) < 0.5, maf, 1 - maf)
        alt = rng.binomial(depth, f)
        for p, dp, a in zip(pos, depth, alt):
            het.write("%s\t%d\t%d\t%d\n" % (contig, p + 1, dp - a, a))
