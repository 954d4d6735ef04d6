#!/usr/bin/env bash
# The VariantPhaser walk (per-base counts, read candidates, input hets and
# region cutting; region phasing now runs too, see variant_phaser.sh for the
# whole stage against samtools phase) over the simulated 30x
# BAM with heterozygous SNVs and its phased truth VCF (make_bam.sh HETS=1):
# at 1 thread against samtools mpileup -A -B -x -Q 10 -f ref.fa on the same
# BAM, its speed-up from 1 to 8 threads, and its peak resident memory at one
# thread over 1 Mb, one contig and the whole reference.
# Usage: bench/phaser_walk.sh
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
bench_het_bam
BAM=$HET_BAM VCF=$HET_VCF
bench_tmpdir phaser_walk
echo "# machine shared with other jobs" >&2
REF=$(bench_plain_ref)

ours() { "$DRIVER" -t "$1" -r "$REF" -i "$BAM" ${2:+--interval "$2"} --algo VariantPhaser -v "$VCF" "$T/out.vcf.gz"; }
peer() { samtools mpileup -A -B -x -Q 10 -f "$REF" -o /dev/null "$BAM" 2> /dev/null; }

# Warm the page cache.
cat "$BAM" > /dev/null

bench_header
o1=$(best ours 1)
line phaser_walk_t1_vs_samtools_mpileup "$o1" "$(best peer)"
line phaser_walk_t8_vs_t1 "$(best ours 8)" "$o1"
# one thread: the walk's memory should not grow with the length walked
r1=$(peak_mb "$DRIVER" -t 1 -r "$REF" -i "$BAM" --interval chr20_10M:1-1000000 --algo VariantPhaser -v "$VCF" "$T/o1.vcf.gz")
r3=$(peak_mb "$DRIVER" -t 1 -r "$REF" -i "$BAM" --interval chr20_10M --algo VariantPhaser -v "$VCF" "$T/o2.vcf.gz")
rall=$(peak_mb "$DRIVER" -t 1 -r "$REF" -i "$BAM" --algo VariantPhaser -v "$VCF" "$T/o3.vcf.gz")
echo "# peak RSS at 1 thread: 1 Mb $r1 MiB, chr20_10M (3 Mb) $r3 MiB, whole reference (10.6 Mb) $rall MiB"
