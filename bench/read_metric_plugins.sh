#!/usr/bin/env bash
# --algo BaseDistributionByCycle and --algo QualityYield against picard
# CollectBaseDistributionByCycle and CollectQualityYieldMetrics (-Xmx4g, no
# thread option there): ours at -t 1 and -t 8. Then HsMetricAlgo (10,000
# targets of 200 bases), BaseDistributionByCycle and QualityYield in one run,
# 8 threads against 1 ("what ours_t8_s ours_t1_s ratio").
# Usage: bench/read_metric_plugins.sh [input.bam]   (default: the simulated 30x BAM)
# Picard runs once per measurement (it takes minutes); ours best of RUNS.
# PEER=0 leaves picard out (the speed-up only), for short locked runs.
# SHARDS=<length> runs our stage with shards of that length (the default 1 Mb
# gives the 10.6 Mb reference 11 shards, too few for 8 threads).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
IN=${1:-$(bench_bam)}
REF=$DATA/ref/ref.fa.gz
bench_tmpdir read_metric_plugins
echo "# input $IN: $(samtools view -c -@"$(nproc)" "$IN") records" >&2

bench_even_targets "$IN" "$T/targets.interval_list"

declare -A PICARD=(
  [BaseDistributionByCycle]="CollectBaseDistributionByCycle CHART=$T/bd.pdf"
  [QualityYield]="CollectQualityYieldMetrics USE_ORIGINAL_QUALITIES=false"
)
declare -A OPTS=([HsMetricAlgo]="--targets_list $T/targets.interval_list")

ours() { local n=$1; shift; local a=() s; for s in "$@"; do a+=(--algo "$s" ${OPTS[$s]:-} "$T/ours_$s.txt"); done
         "$DRIVER" -t "$n" ${SHARDS:+--traverse_param "$SHARDS/1000"} -r "$REF" -i "$IN" "${a[@]}"; }
peer() { PicardCommandLine -Xmx4g ${PICARD[$1]} I="$IN" O="$T/peer_$1.txt"; }

bench_header
for s in BaseDistributionByCycle QualityYield; do
  [ "${PEER:-1}" = 0 ] && continue
  p=$(elapsed peer "$s")
  line "${s}_t1" "$(best ours 1 "$s")" "$p"
  line "${s}_t8" "$(best ours 8 "$s")" "$p"
done
all1=$(best ours 1 HsMetricAlgo BaseDistributionByCycle QualityYield)
all8=$(best ours 8 HsMetricAlgo BaseDistributionByCycle QualityYield)
awk -v a="$all1" -v b="$all8" 'BEGIN { printf "three_stages_speedup_1_to_8 %.3f %.3f %.2f\n", b, a, a / b }'

# A 200,000-target panel (targets of 40 bases, as many as fit apart): the
# merger's time over all shards plus close, at 8 threads, against 2 s.
bench_even_targets "$IN" "$T/panel.interval_list" 200000 40
"$DRIVER" -t 8 -r "$REF" -i "$IN" --algo HsMetricAlgo --targets_list "$T/panel.interval_list" "$T/panel_hs.txt" \
  > /dev/null 2> "$T/panel_timers.txt"
echo "# $(grep -vc '^@' "$T/panel.interval_list") targets" >&2
awk '/^ReadMetricsAlgo::merge:/ { m = $8 } /^done:/ { d = $8 }
     END { printf "hs_200k_targets_merge_and_close_t8 %.3f 2.000 %.2f\n", m + d, (m + d) / 2 }' "$T/panel_timers.txt"
