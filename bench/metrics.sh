#!/usr/bin/env bash
# The read-metric stages AlignmentStat, MeanQualityByCycle, QualDistribution,
# GCBias, InsertSizeMetricAlgo and HsMetricAlgo (10,000 synthetic targets)
# against their picard tools (no thread option there), each alone at -t 1 and
# -t 8, then the first three in one run against the three picard runs
# together; then our speed-up from 1 to 8 threads and peak memory
# ("what ours_MB peer_MB ratio").
# Usage: bench/metrics.sh [input.bam]   (default: the simulated 30x BAM)
# Picard runs once per measurement (it takes minutes); ours best of RUNS.
# PEER=0 times only ours (t1, t8, speed-up), for short locked runs.
# SHARDS=<length> runs our stage with shards of that length (the default 1 Mb
# gives the 10.6 Mb reference 11 shards, too few for 8 threads).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
IN=${1:-$(bench_bam)}
REF=$DATA/ref/ref.fa.gz
bench_tmpdir metrics
echo "# input $IN: $(samtools view -c -@"$(nproc)" "$IN") records" >&2

bench_even_targets "$IN" "$T/targets.interval_list"

declare -A PICARD=(
  [AlignmentStat]="CollectAlignmentSummaryMetrics R=$REF"
  [MeanQualityByCycle]="MeanQualityByCycle CHART_OUTPUT=$T/mq.pdf"
  [QualDistribution]="QualityScoreDistribution CHART_OUTPUT=$T/qd.pdf"
  [GCBias]="CollectGcBiasMetrics R=$REF S=$T/peer_gc_summary.txt CHART=$T/gc.pdf"
  [InsertSizeMetricAlgo]="CollectInsertSizeMetrics H=$T/is.pdf"
  [HsMetricAlgo]="CollectHsMetrics R=$REF TI=$T/targets.interval_list BI=$T/targets.interval_list"
)
# Stage options besides the output.
declare -A OPTS=(
  [GCBias]="--summary $T/ours_gc_summary.txt"
  [HsMetricAlgo]="--targets_list $T/targets.interval_list"
)
# METRIC_STAGES="GCBias HsMetricAlgo" measures a subset.
read -r -a STAGES <<< "${METRIC_STAGES:-AlignmentStat MeanQualityByCycle QualDistribution GCBias InsertSizeMetricAlgo HsMetricAlgo}"

ours() { local n=$1; shift; local a=() s; for s in "$@"; do a+=(--algo "$s" ${OPTS[$s]:-} "$T/ours_$s.txt"); done
         "$DRIVER" -t "$n" ${SHARDS:+--traverse_param "$SHARDS/1000"} -r "$REF" -i "$IN" "${a[@]}"; }
peer() { local s; for s in "$@"; do PicardCommandLine ${PICARD[$s]} I="$IN" O="$T/peer_$s.txt"; done; }

bench_header
declare -A P T1
for s in "${STAGES[@]}"; do
  T1[$s]=$(best ours 1 "$s")
  t8=$(best ours 8 "$s")
  if [ "${PEER:-1}" != 0 ]; then
    P[$s]=$(elapsed peer "$s")
    line "${s}_t1" "${T1[$s]}" "${P[$s]}"
    line "${s}_t8" "$t8" "${P[$s]}"
  fi
  awk -v w="${s}_speedup_1_to_8" -v a="${T1[$s]}" -v b="$t8" 'BEGIN { printf "%s %.3f %.3f %.2f\n", w, b, a, a / b }'
done
if [ -n "${P[AlignmentStat]:-}" ] && [ -n "${P[MeanQualityByCycle]:-}" ] && [ -n "${P[QualDistribution]:-}" ]; then
all_peer=$(awk -v a="${P[AlignmentStat]}" -v b="${P[MeanQualityByCycle]}" -v c="${P[QualDistribution]}" \
  'BEGIN { print a + b + c }')
line "all_three_t1" "$(best ours 1 AlignmentStat MeanQualityByCycle QualDistribution)" "$all_peer"
line "all_three_t8" "$(best ours 8 AlignmentStat MeanQualityByCycle QualDistribution)" "$all_peer"
fi
if [ "${PEER:-1}" = 0 ]; then
  line all_three_t8_vs_t1 "$(best ours 8 AlignmentStat MeanQualityByCycle QualDistribution)" \
    "$(best ours 1 AlignmentStat MeanQualityByCycle QualDistribution)"
  exit 0
fi
export -f ours peer
export DRIVER REF IN T
for s in "${STAGES[@]}"; do
  o=$(peak_mb bash -c "$(declare -p PICARD OPTS); ours 8 $s")
  p=$(peak_mb bash -c "$(declare -p PICARD OPTS); peer $s")
  awk -v w="${s}_peak_MB_t8" -v o="$o" -v p="$p" 'BEGIN { printf "%s %d %d %.2f\n", w, o, p, o / p }'
done
