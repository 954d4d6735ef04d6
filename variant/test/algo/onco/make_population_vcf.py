#!/usr/bin/env python3
"""A population VCF with AF for contamination tests: the SNPs of a truth VCF
plus sites drawn uniformly in a BED, each with a population frequency drawn
from [lo, hi]; REF from the reference (samtools faidx), ALT another base.
Fixed seed, so the same arguments give the same file.

make_population_vcf.py REF.fa[.gz] BED TRUTH.vcf.gz|- COUNT SEED LO HI OUT.vcf
"""
import random
import subprocess
import sys

ref, bed, truth, count, seed, lo, hi, out = sys.argv[1:9]
count, seed, lo, hi = int(count), int(seed), float(lo), float(hi)
rng = random.Random(seed)

contigs = []
with open(ref + ".fai") as f:
    for line in f:
        name, length = line.split("\t")[:2]
        contigs.append((name, int(length)))
order = {c: i for i, (c, _) in enumerate(contigs)}

sites = {}
if truth != "-":
    q = subprocess.run(["bcftools", "query", "-i", 'TYPE="snp"', "-f", "%CHROM\t%POS\t%REF\t%ALT\n", truth],
                       capture_output=True, text=True, check=True).stdout
    for line in q.splitlines():
        c, p, r, a = line.split("\t")
        if "," in a:
            continue
        sites[(c, int(p))] = (r, a)

regions = []
with open(bed) as f:
    for line in f:
        c, s, e = line.split()[:3]
        regions.append((c, int(s), int(e)))
total = sum(e - s for _, s, e in regions)
drawn = []
while len(drawn) < count:
    x = rng.randrange(total)
    for c, s, e in regions:
        if x < e - s:
            pos = s + x + 1
            break
        x -= e - s
    if (c, pos) not in sites and (c, pos) not in drawn:
        drawn.append((c, pos))

if drawn:
    regs = "\n".join("%s:%d-%d" % (c, p, p) for c, p in drawn) + "\n"
    fa = subprocess.run(["samtools", "faidx", "-r", "/dev/stdin", ref], input=regs, capture_output=True, text=True,
                        check=True).stdout
    bases = [l for l in fa.splitlines() if not l.startswith(">")]
    for (c, p), b in zip(drawn, bases):
        b = b.upper()
        if b not in "ACGT":
            continue
        sites[(c, p)] = (b, rng.choice([x for x in "ACGT" if x != b]))

with open(out, "w") as f:
    f.write("##fileformat=VCFv4.2\n")
    f.write('##INFO=<ID=AF,Number=A,Type=Float,Description="Population allele frequency">\n')
    for c, n in contigs:
        f.write("##contig=<ID=%s,length=%d>\n" % (c, n))
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    for (c, p) in sorted(sites, key=lambda k: (order[k[0]], k[1])):
        r, a = sites[(c, p)]
        f.write("%s\t%d\t.\t%s\t%s\t.\tPASS\tAF=%.4f\n" % (c, p, r, a, rng.uniform(lo, hi)))
