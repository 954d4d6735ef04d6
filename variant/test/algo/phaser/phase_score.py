#!/usr/bin/env python3
"""Scores a phasing against known haplotypes.

phase_score.py TRUTH.vcf.gz (--vcf PHASED.vcf.gz | --samtools PHASE.txt) [--name NAME]

The truth's heterozygous SNVs with a phased GT are the hets; its PS (when
present) or else its contig is the stretch over which their phase is known.
The phasing is either a VCF (GT with '|' and a PS) or the text output of
`samtools phase` (its PS and M1 lines). For every pair of consecutive hets
phased in one block of the phasing and known in one truth stretch, the pair
is a switch when the two hets' haplotypes relate differently in the phasing
and in the truth. Prints one line

  NAME pairs=P switches=S switch_rate=R phased=N hets=H share=F blocks=B n50=L

with the share of hets phased in blocks of two or more and the N50 of the
block spans (first to last phased het), then one "switch CHROM POS POS" line
per switch (one-based positions of the pair).
"""
import argparse
import gzip
import subprocess
import sys


def query(path, fmt):
    """The fields of fmt per record; a PS the header lacks reads as '.'."""
    header = subprocess.run(["bcftools", "view", "-h", path], check=True, capture_output=True, text=True).stdout
    if "##FORMAT=<ID=PS," not in header:
        fmt = fmt.replace("[%PS]", ".")
    out = subprocess.run(["bcftools", "query", "-f", fmt, path], check=True, capture_output=True, text=True).stdout
    return [l.split("\t") for l in out.splitlines() if l]


def phased_gts(path):
    """(chrom, pos, ref, alleles, a, b, ps) of the records with a phased GT of
    two numeric alleles."""
    for chrom, pos, ref, alt, gt, ps in query(path, "%CHROM\t%POS\t%REF\t%ALT\t[%GT]\t[%PS]\n"):
        if "|" not in gt:
            continue
        try:
            a, b = (int(x) for x in gt.split("|"))
        except ValueError:
            continue
        yield chrom, int(pos), ref, [ref] + alt.split(","), a, b, ps


def truth_hets(path):
    """(chrom, pos) -> (stretch, haplotype-0 base, haplotype-1 base)."""
    hets = {}
    for chrom, pos, ref, alleles, a, b, ps in phased_gts(path):
        if a != b and len(ref) == 1 and all(len(alleles[k]) == 1 for k in (a, b)):
            hets[(chrom, pos)] = ((chrom, ps), alleles[a], alleles[b])
    return hets


def phased_vcf(path):
    """(chrom, pos) -> (block, haplotype-0 base, haplotype-1 base)."""
    calls = {}
    for chrom, pos, ref, alleles, a, b, ps in phased_gts(path):
        if a != b and ps not in (".", ""):
            calls[(chrom, pos)] = ((chrom, ps), alleles[a], alleles[b])
    return calls


def phased_samtools(path):
    calls = {}
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt") as f:
        for line in f:
            p = line.rstrip("\n").split("\t")
            if p[0] != "M1" or len(p) < 6:
                continue
            calls[(p[1], int(p[3]))] = ((p[1], p[2]), p[4], p[5])
    return calls


def n50(lengths):
    total, acc = sum(lengths), 0
    for l in sorted(lengths, reverse=True):
        acc += l
        if 2 * acc >= total:
            return l
    return 0


def score(truth, calls):
    blocks = {}
    for key, (block, h0, h1) in calls.items():
        t = truth.get(key)
        if t and {h0, h1} == {t[1], t[2]}:
            blocks.setdefault(block, []).append((key[1], key[0], h0 == t[1], t[0]))
    pairs, switches, phased, spans = 0, [], 0, []
    for block, hets in blocks.items():
        hets.sort()
        if len(hets) < 2:
            continue
        phased += len(hets)
        spans.append(hets[-1][0] - hets[0][0] + 1)
        for (p0, c0, same0, s0), (p1, c1, same1, s1) in zip(hets, hets[1:]):
            if s0 != s1:
                continue
            pairs += 1
            if same0 != same1:
                switches.append((c0, p0, p1))
    return pairs, switches, phased, spans


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("truth")
    ap.add_argument("--vcf")
    ap.add_argument("--samtools")
    ap.add_argument("--name", default="phasing")
    a = ap.parse_args()
    truth = truth_hets(a.truth)
    calls = phased_vcf(a.vcf) if a.vcf else phased_samtools(a.samtools)
    pairs, switches, phased, spans = score(truth, calls)
    rate = len(switches) / pairs if pairs else 0.0
    share = phased / len(truth) if truth else 0.0
    print("%s pairs=%d switches=%d switch_rate=%.6f phased=%d hets=%d share=%.6f blocks=%d n50=%d"
          % (a.name, pairs, len(switches), rate, phased, len(truth), share, len(spans), n50(spans)))
    for c, p0, p1 in switches:
        print("switch %s %d %d" % (c, p0, p1))


if __name__ == "__main__":
    sys.exit(main())
