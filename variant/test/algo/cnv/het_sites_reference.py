#!/usr/bin/python3
"""The het pileup files a tumour-normal run should write, from peer counts.

bcftools query lines (CHROM POS REF ALT TUMOR=AD NORMAL=AD) give the A, C, G,
T counts (REF = AD[0], ALT = the rest); the samtools pileup of the same reads
and filters (tumour, then normal) gives the N bases, which count towards the
depth only. The normal's sites: depth >= min_depth, more than one base, and
scipy's binomtest(major, total, 0.5) p-value above pthresh; the tumour's: at
those sites, depth >= min_depth and a non-zero count. Every site whose call an
N base changes is listed. With --truth (CHROM POS GT lines) the recall of the
truth's het sites with normal depth >= min_depth is printed.

usage: het_sites_reference.py peer.tsv pileup normal_out tumor_out pthresh min_depth [truth.tsv ours_normal.het]
"""
import functools
import re
import sys

from scipy.stats import binomtest


@functools.lru_cache(maxsize=None)
def p_value(major, total):
    return binomtest(major, total, 0.5).pvalue


def bases(text):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == '^':
            i += 2
        elif c == '$':
            i += 1
        elif c in '+-':
            m = re.match(r'[+-](\d+)', text[i:])
            i += len(m.group(0)) + int(m.group(1))
        else:
            if c not in '*#':
                out.append(c)
            i += 1
    return out


def main():
    peer_path, pileup_path, normal_out, tumor_out = sys.argv[1:5]
    pthresh, min_depth = float(sys.argv[5]), int(sys.argv[6])
    n_bases = {}
    for line in open(pileup_path):
        f = line.rstrip('\n').split('\t')
        texts = [f[4 + 3 * s] for s in (0, 1)]
        # Most columns hold no N at all (a mapping quality after '^' may be one).
        if 'N' in texts[0] or 'n' in texts[0] or 'N' in texts[1] or 'n' in texts[1]:
            n_bases[(f[0], int(f[1]))] = [sum(1 for b in bases(t) if b in 'Nn') for t in texts]
    normal, tumor, depth = [], [], {}
    decided = 0
    for line in open(peer_path):
        f = line.rstrip('\n').split('\t')
        key = (f[0], int(f[1]))
        ad = [[int(a) for a in x.split('=', 1)[1].split(',')] for x in f[4:6]]
        ns = n_bases.get(key, [0, 0])
        t_ad, n_ad = ad
        total = sum(n_ad)
        depth[key] = total + ns[1]

        def het(n_count):
            if total + n_count < min_depth:
                return False
            major = max(n_ad)
            return 0 < major < total and p_value(major, total) > pthresh

        is_het = het(ns[1])
        if is_het != het(0):
            decided += 1
            print('N decides the normal at %s:%d (%d N)' % (key[0], key[1], ns[1]))
        if not is_het:
            continue
        normal.append('%s\t%d\t%d\t%d\n' % (key[0], key[1], n_ad[0], total - n_ad[0]))
        t_total = sum(t_ad)
        if t_total + ns[0] >= min_depth and t_total > 0:
            tumor.append('%s\t%d\t%d\t%d\n' % (key[0], key[1], t_ad[0], t_total - t_ad[0]))
            if t_total < min_depth:
                decided += 1
                print('N decides the tumour at %s:%d (%d N)' % (key[0], key[1], ns[0]))
    with open(normal_out, 'w') as out:
        out.write('CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n' + ''.join(normal))
    with open(tumor_out, 'w') as out:
        out.write(''.join(tumor))
    print('expected: %d normal sites, %d tumour sites, %d decided by N' % (len(normal), len(tumor), decided))
    if len(sys.argv) > 8:
        ours = set()
        for line in open(sys.argv[8]):
            f = line.split('\t')
            if f[0] != 'CONTIG':
                ours.add((f[0], int(f[1])))
        het_deep = reported = hom_alt = 0
        for line in open(sys.argv[7]):
            c, p, gt = line.split()
            key = (c, int(p))
            alleles = re.split(r'[|/]', gt)
            if alleles[0] != alleles[1]:
                if depth.get(key, 0) >= min_depth:
                    het_deep += 1
                    reported += key in ours
            elif alleles[0] != '0':
                hom_alt += key in ours
        print('truth: %d het sites at depth, %d reported, %d hom-alt reported' % (het_deep, reported, hom_alt))


main()
