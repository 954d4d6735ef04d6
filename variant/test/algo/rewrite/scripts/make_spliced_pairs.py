#!/usr/bin/env python3
"""Spliced read pairs over the first bases of a reference contig.

A few genes of 3 to 6 exons are laid over the region with a fixed seed;
fragments drawn from their transcripts become 2x100 pairs (a base changed
now and then), aligned with hisat2 (primary alignments kept) and sorted
with samtools. The output
header carries the @SQ lines of the whole reference, so the BAM goes with
the full reference file.

usage: make_spliced_pairs.py REF.fa[.gz] CONTIG SPAN OUTDIR  -> OUTDIR/spliced.bam
"""
import random
import subprocess
import sys


def run(cmd, **kw):
    subprocess.run(cmd, shell=True, check=True, **kw)


def main():
    ref, contig, span, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    fa = subprocess.run(["samtools", "faidx", ref, "%s:1-%d" % (contig, span)], check=True,
                        capture_output=True, text=True).stdout
    seq = "".join(l.strip() for l in fa.splitlines()[1:]).upper()
    with open(out + "/region.fa", "w") as f:
        f.write(">%s\n" % contig)
        for i in range(0, len(seq), 60):
            f.write(seq[i:i + 60] + "\n")
    run("hisat2-build -q -p 2 %s/region.fa %s/idx" % (out, out))

    rng = random.Random(48)
    genes = []
    start = 2000
    while start < span - 20000:
        exons = []
        pos = start
        for _ in range(rng.randint(3, 6)):
            length = rng.randint(120, 400)
            if pos + length >= span - 1000:
                break
            exons.append((pos, pos + length))
            pos += length + rng.randint(200, 3000)
        if len(exons) >= 2:
            genes.append(exons)
        start = pos + rng.randint(2000, 8000)

    comp = str.maketrans("ACGTN", "TGCAN")
    r1, r2 = [], []
    n = 0
    for exons in genes:
        tx = "".join(seq[a:b] for a, b in exons)
        for _ in range(len(tx) // 4):
            frag = rng.randint(200, 320)
            if frag > len(tx):
                continue
            s = rng.randint(0, len(tx) - frag)
            f = list(tx[s:s + frag])
            if rng.random() < 0.3:
                i = rng.randrange(len(f))
                f[i] = "A" if f[i] != "A" else "C"
            f = "".join(f)
            a, b = f[:100], f[-100:].translate(comp)[::-1]
            if rng.random() < 0.5:
                a, b = b, a
            name = "p%d" % n
            n += 1
            r1.append("@%s\n%s\n+\n%s\n" % (name, a, "I" * len(a)))
            r2.append("@%s\n%s\n+\n%s\n" % (name, b, "I" * len(b)))
    with open(out + "/r1.fq", "w") as f:
        f.writelines(r1)
    with open(out + "/r2.fq", "w") as f:
        f.writelines(r2)
    with open(ref + ".fai") as fai, open(out + "/header.sam", "w") as f:
        f.write("@HD\tVN:1.6\tSO:coordinate\n")
        for l in fai:
            name, length = l.split("\t")[:2]
            f.write("@SQ\tSN:%s\tLN:%s\n" % (name, length))
    run("hisat2 -p 2 --no-unal --rg-id g1 --rg SM:s1 --rg PL:ILLUMINA -x {o}/idx -1 {o}/r1.fq -2 {o}/r2.fq 2>/dev/null |"
        " grep -v '^@SQ\\|^@HD' > {o}/body.sam".format(o=out))
    run("cat {o}/header.sam {o}/body.sam | samtools view -u -F 0x900 - | samtools sort -o {o}/spliced.bam - && samtools index {o}/spliced.bam"
        .format(o=out))


if __name__ == "__main__":
    main()
