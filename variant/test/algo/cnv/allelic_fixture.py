#!/usr/bin/python3
"""A tumour's files for the allelic segmentation tests: het sites drawn
with known minor fractions, targets with copy ratios, and the CNV segment
file of those targets.

  allelic_fixture.py DIR SEED SITES_PER_REGION
writes DIR/tumor.het, DIR/t.seg.tn.tsv and DIR/t.seg (sample TUMOR).
"""
import sys

import numpy as np

d, seed, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = np.random.default_rng(seed)
# (contig, first position, allele-fraction regions, copy-ratio segments)
layout = [
    ('chr1', 10000, [0.5, 0.2, 0.5], [(0.0, 40), (0.8, 25), (-0.1, 35)]),
    ('chr10', 5000, [0.35], [(0.0, 30)]),
    ('chr2', 20000, [0.5, 0.1], [(-0.9, 20), (0.0, 30)]),
]
het = open(d + '/tumor.het', 'w')
het.write('CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n')
tn = open(d + '/t.seg.tn.tsv', 'w')
tn.write('contig\tstart\tstop\tname\tTUMOR\n')
seg = open(d + '/t.seg', 'w')
seg.write('Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n')
for contig, first, fracs, crs in layout:
    pos = first
    for f in fracs:
        for _ in range(per):
            pos += int(rng.integers(50, 400))
            n = int(rng.poisson(70)) + 20
            lam = rng.gamma(50.0, 1 / 50.0)
            p = f / (f + (1 - f) * lam) if rng.random() < 0.5 else (1 - f) / ((1 - f) + f * lam)
            a = int(rng.binomial(n, p))
            het.write('%s\t%d\t%d\t%d\n' % (contig, pos + 1, n - a, a))
    span = pos - first + 2000
    total = sum(k for _, k in crs)
    step = span // total
    t = 0
    for level, k in crs:
        start = first + t * step
        for i in range(k):
            s = first + (t + i) * step
            tn.write('%s\t%d\t%d\t%s_%d\t%.6f\n' % (contig, s + 1, s + 200, contig, t + i, level + rng.normal(0, 0.1)))
        end = first + (t + k - 1) * step + 200
        call = '+' if level > 0.3 else '-' if level < -0.3 else '0'
        seg.write('TUMOR\t%s\t%d\t%d\t%d\t%.6f\t%s\n' % (contig, start + 1, end, k, 2 ** level, call))
        t += k
