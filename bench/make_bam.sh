#!/usr/bin/env bash
# A realistic bench BAM: simulated 2x150 bp pairs at ~30x over the whole
# bundled reference (stretches of N left out), a few mismatches per read,
# coordinate-sorted and indexed by samtools. Built once under $BENCH_DIR and
# reused; prints its path. Env: COVERAGE (30), SEED (1), LONG (0; 1: single
# 10-20 kb reads with 5% duplicates instead of pairs), DUPS (0; 1: pairs with
# Illumina-style names, 5% of them duplicated, a fifth of those optical), UMIS
# (0; 1: as DUPS with an RX UMI per template and families of 1-8 copies),
# HETS (0; 1: pairs from two haplotypes with heterozygous SNVs about one per
# 1,000 bases, their phased truth VCF kept beside the BAM as .vcf.gz).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
COVERAGE=${COVERAGE:-30}
SEED=${SEED:-1}
LONG=${LONG:-0}
DUPS=${DUPS:-0}
UMIS=${UMIS:-0}
HETS=${HETS:-0}
truth=
if [ "$HETS" = 1 ]; then
  bam="$BENCH_DIR/sim${COVERAGE}x_s${SEED}_het.bam"
  truth="${bam%.bam}.vcf"
  simargs="$COVERAGE 150 $SEED het $truth"
elif [ "$UMIS" = 1 ]; then
  bam="$BENCH_DIR/sim${COVERAGE}x_s${SEED}_umi.bam"
  simargs="$COVERAGE 150 $SEED umi"
elif [ "$LONG" = 1 ]; then
  bam="$BENCH_DIR/sim${COVERAGE}x_s${SEED}_long.bam"
  simargs="$COVERAGE 10000 $SEED long"
elif [ "$DUPS" = 1 ]; then
  bam="$BENCH_DIR/sim${COVERAGE}x_s${SEED}_dup.bam"
  simargs="$COVERAGE 150 $SEED dup"
else
  bam="$BENCH_DIR/sim${COVERAGE}x_s$SEED.bam"
  simargs="$COVERAGE 150 $SEED"
fi
mkdir -p "$BENCH_DIR"
# One builder at a time; the others wait and then find the file made.
exec 9> "$BENCH_DIR/.make_bam.lock"
flock 9
if [ ! -s "$bam.bai" ] || [ "$bam.bai" -ot "$bam" ]; then
  work=$(mktemp -d "$BENCH_DIR/make_bam.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  g++ -O2 -std=c++17 bench/make_bam_sim.cpp -o "$work/sim"
  bgzip -dc "$DATA/ref/ref.fa.gz" > "$work/ref.fa"
  threads=$(nproc)
  # shellcheck disable=SC2086
  "$work/sim" "$work/ref.fa" $simargs |
    samtools sort -@"$threads" -m 512M -T "$work/sort" -o "$work/out.bam" -
  samtools index -@"$threads" "$work/out.bam"
  if [ -n "$truth" ]; then
    bgzip -f "$truth"
    tabix -f -p vcf "$truth.gz"
  fi
  mv "$work/out.bam" "$bam"
  mv "$work/out.bam.bai" "$bam.bai"
  echo "made $bam" >&2
fi
echo "$bam"
