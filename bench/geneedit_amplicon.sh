#!/usr/bin/env bash
# GeneEditEvaluator on amplicon data: TARGETS (96) amplicons on chr20_10M
# with PAIRS (100000) simulated pairs each per sample, treated and mock, one
# target per amplicon. At 8 threads against samtools mpileup over both
# files; 8 threads against 1; peak memory at PAIRS against PAIRS / 2.
# Usage: bench/geneedit_amplicon.sh   (env TARGETS, PAIRS; SHARDS sets our shard length;
# PEER=0 leaves out samtools, which takes about 50 minutes at the full size)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
bench_tmpdir geneamp
TARGETS=${TARGETS:-96}
PAIRS=${PAIRS:-100000}
echo "# machine shared with other jobs" >&2
# The simulated BAMs are kept between runs in $BENCH_DIR; PREPARE=1 only
# makes them (outside the bench lock).
D=$BENCH_DIR/geneamp_${TARGETS}x${PAIRS}
mkdir -p "$D"
make_bams() {  # make_bams PAIRS SUFFIX
  [ -s "$D/m$2.bam.bai" ] && return
  "$T/sim" "$D/ref.fa" chr20_10M "$TARGETS" "$1" treated 2> "$D/targets.bed" | samtools sort -@4 -m 512M -o "$D/t$2.bam" -
  "$T/sim" "$D/ref.fa" chr20_10M "$TARGETS" "$1" mock 2> /dev/null | samtools sort -@4 -m 512M -o "$D/m$2.bam" -
  samtools index "$D/t$2.bam"
  samtools index "$D/m$2.bam"
}
if [ ! -s "$D/m_half.bam.bai" ]; then
  g++ -O2 -std=c++17 bench/amplicon_edit_sim.cpp -o "$T/sim"
  [ -s "$D/ref.fa.fai" ] || { bgzip -dc "$DATA/ref/ref.fa.gz" > "$D/ref.fa"; samtools faidx "$D/ref.fa"; }
  make_bams "$PAIRS" ""
  make_bams $((PAIRS / 2)) _half
fi
[ "${PREPARE:-0}" = 1 ] && exit 0
ours() {
  "$DRIVER" -t "$1" ${SHARDS:+--traverse_param "$SHARDS/1000"} -r "$D/ref.fa" -i "$D/t${2:-}.bam" -i "$D/m${2:-}.bam" --algo GeneEditEvaluator \
    --treated_sample T --mock_sample M --target_list "$D/targets.bed" "$T/out"
}
peer() { samtools mpileup -d 0 -B -q 10 -Q 6 -f "$D/ref.fa" "$D/t.bam" "$D/m.bam" -o /dev/null; }

bench_header
t8=$(best ours 8)
[ "${PEER:-1}" = 0 ] || line geneedit_amplicon_t8_vs_mpileup "$t8" "$(best peer)"
line geneedit_amplicon_t8_vs_t1 "$t8" "$(best ours 1)"
full=$(peak_mb "$DRIVER" -t 8 ${SHARDS:+--traverse_param "$SHARDS/1000"} -r "$D/ref.fa" -i "$D/t.bam" -i "$D/m.bam" --algo GeneEditEvaluator \
  --treated_sample T --mock_sample M --target_list "$D/targets.bed" "$T/p1")
half=$(peak_mb "$DRIVER" -t 8 ${SHARDS:+--traverse_param "$SHARDS/1000"} -r "$D/ref.fa" -i "$D/t_half.bam" -i "$D/m_half.bam" --algo GeneEditEvaluator \
  --treated_sample T --mock_sample M --target_list "$D/targets.bed" "$T/p2")
line geneedit_amplicon_peak_mb_pairs_vs_half "$full" "$half"
