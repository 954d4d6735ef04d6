#!/usr/bin/env bash
# VariantPhaser rewriting a 5,000,000-record single-sample VCF (sample S0 of
# make_varcal_data.sh's 1,000,000- and 4,000,000-record call sets, merged in
# position order) with a BAM of no reads, against
# bcftools view --threads 8 -Oz plus tabix on the same input; its speed-up
# from 1 to 8 threads; and its peak resident memory on the 1,000,000- and
# 5,000,000-record inputs.
# Usage: bench/phaser.sh
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
IN=$("$BENCH_ROOT/bench/make_varcal_data.sh")
"$BENCH_ROOT/bench/make_varcal_data.sh" 4000000 > /dev/null
P=$BENCH_DIR/phaser
mkdir -p "$P"
echo "# machine shared with other jobs" >&2

# single NAME CALLS: the first sample of a call set, made once.
single() {
  [ -s "$P/$1.vcf.gz.tbi" ] && return 0
  bcftools view --threads 8 -s S0 -Oz -o "$P/$1.vcf.gz" "$2"
  tabix -f -p vcf "$P/$1.vcf.gz"
}
single s1m "$IN/calls.vcf.gz"
single s4m "$IN/calls_4000000.vcf.gz"
if [ ! -s "$P/s5m.vcf.gz.tbi" ]; then
  bcftools concat -a --threads 8 -Oz -o "$P/s5m.vcf.gz" "$P/s1m.vcf.gz" "$P/s4m.vcf.gz"
  tabix -f -p vcf "$P/s5m.vcf.gz"
fi
if [ ! -s "$P/empty.bam.bai" ]; then
  samtools view -H -b -o "$P/empty.bam" "$DATA/D1/D1.bam"
  samtools index "$P/empty.bam"
fi
bench_tmpdir phaser

args() {
  ARGS=("$DRIVER" -t "$1" -r "$IN/ref.fa" -i "$P/empty.bam" --algo VariantPhaser -v "$P/$2.vcf.gz" "$T/out.vcf.gz")
}
ours() { args "$@"; "${ARGS[@]}"; }
peer() { bcftools view --threads "$1" -Oz -o "$T/peer.vcf.gz" "$P/$2.vcf.gz" && tabix -f -p vcf "$T/peer.vcf.gz"; }

# Warm the page cache.
bgzip -dc "$P/s5m.vcf.gz" > /dev/null

bench_header
o8=$(best ours 8 s5m)
line phaser_5M_t8_vs_bcftools_view_tabix "$o8" "$(best peer 8 s5m)"
line phaser_5M_t8_vs_t1 "$o8" "$(best ours 1 s5m)"
args 8 s1m
r1=$(peak_mb "${ARGS[@]}")
args 8 s5m
r5=$(peak_mb "${ARGS[@]}")
echo "# peak RSS at 8 threads: 1M records $r1 MiB, 5M records $r5 MiB"
