#!/usr/bin/env bash
# The variant caller base through the hidden pileup genotyper (driver_vcall)
# on D1's two read regions, against bcftools mpileup | call:
#   emit_mode all (every position written) on one thread;
#   gvcf mode on one thread against bcftools' gVCF mode (-g);
#   our parallel efficiency from 1 to 8 threads (shards of 50 and of 10 kb);
#   the reference-confidence walk in positions per second.
# Usage: bench/vcall.sh
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_build driver_vcall
OURS=$BUILD/variant/test/driver_vcall
REF=$DATA/ref/ref.fa.gz
BAM=$DATA/D1/D1.bam
bench_tmpdir vcall
printf 'chr20_10M\t1500000\t1700000\necoli_MG1655\t2000000\t2200000\n' > "$T/regions.bed"

ours() { "$OURS" -t "$1" $2 --interval "$T/regions.bed" -r "$REF" -i "$BAM" --algo _pileup --emit_mode "$3" "$T/ours.vcf.gz"; }
peer() { bcftools mpileup -B -a AD,DP $1 -f "$REF" -R "$T/regions.bed" "$BAM" 2>/dev/null |
         bcftools call -m $2 -Oz -o "$T/peer.vcf.gz"; }
export -f ours peer
export OURS REF BAM T

bench_header
line emit_all_t1 "$(best bash -c 'ours 1 "" all')" "$(best bash -c 'peer "" ""')"
line gvcf_t1 "$(best bash -c 'ours 1 "" gvcf')" "$(best bash -c 'peer "-g 10" "-g 10"')"
all_in() { ours "$2" "--traverse_param $1/1000" all; }
read -r t1 t8 < <(best_alternating all_in 50000 1 8)
awk -v a="$t1" -v b="$t8" 'BEGIN { printf "emit_all_speedup_1_to_8 %.3f %.3f %.2f (efficiency %.2f)\n", b, a, a / b, a / b / 8 }'
bench_ceiling emit_all "$t1" "$t8" "all_in 50000" regions.bed
# 50 kb shards cut the two regions into 8, one per thread, so one slow or
# preempted thread sets the time; 10 kb shards give 40 (same output).
read -r t1 t8 < <(best_alternating all_in 10000 1 8)
awk -v a="$t1" -v b="$t8" 'BEGIN { printf "emit_all_speedup_1_to_8_10kb %.3f %.3f %.2f (efficiency %.2f)\n", b, a, a / b, a / b / 8 }'
bench_ceiling emit_all_10kb "$t1" "$t8" "all_in 10000" regions.bed
# Reference confidence between sites: million positions per second on one
# core (target 20), from the unit test that walks 20 million positions.
bench_build algo_tests
"$BUILD/variant/test/algo_tests" --gtest_filter=GQBlocks.AddRefConfidenceRate |
  awk '/million positions per second/ { printf "addRefConfidence_Mpos_per_s %s 20 %.2f\n", $2, $2 / 20 }'
# The active-region tracker with every position active against the plain map
# form (target: at least 10 times faster).
"$BUILD/variant/test/algo_tests" --gtest_filter=ActiveRegionTracker.DenseEqualsTheMapForm |
  awk '/every position active/ { gsub(",", ""); printf "active_region_tracker_dense_vs_map %s %s %.3f (%.1fx faster)\n", $6, $9, $6 / $9, $9 / $6 }'
