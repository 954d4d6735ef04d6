#!/usr/bin/env bash
# --algo WgsMetricsAlgo against picard CollectWgsMetrics (-Xmx4g, no thread
# option there) with the same settings and the base-quality histogram: our
# -t 1 and -t 8 against picard, our speed-up from 1 to 8 threads, peak
# memory at 1 and 8 threads beside picard's ("what ours_MB peer_MB ratio"),
# and the het-sensitivity estimate alone with the defaults (251 x 10,000
# draws, one thread; "what ours_cpu_s limit_s ratio" against its 1 s limit).
# Usage: bench/wgs_metrics.sh [input.bam]   (default: the simulated 30x BAM)
# Picard runs once (it takes minutes); ours best of RUNS. PEER=0 times only
# ours (t1, t8, speed-up, peaks), for short locked runs.
# SHARDS=<length> runs our stage with shards of that length (the default 1 Mb
# gives the 10.6 Mb reference 11 shards, too few for 8 threads).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
bench_build algo_tests
IN=${1:-$(bench_bam)}
REF=$DATA/ref/ref.fa.gz
bench_tmpdir wgs_metrics
echo "# input $IN: $(samtools view -c -@"$(nproc)" "$IN") records" >&2

ours() { "$DRIVER" -t "$1" ${SHARDS:+--traverse_param "$SHARDS/1000"} -r "$REF" -i "$IN" --algo WgsMetricsAlgo --base_qual_histogram true "$T/ours.txt"; }
peer() { PicardCommandLine -Xmx4g CollectWgsMetrics I="$IN" O="$T/peer.txt" R="$REF" INCLUDE_BQ_HISTOGRAM=true; }

bench_header
t1=$(best ours 1)
t8=$(best ours 8)
if [ "${PEER:-1}" != 0 ]; then
  p=$(elapsed peer)
  line wgs_metrics_t1 "$t1" "$p"
  line wgs_metrics_t8 "$t8" "$p"
fi
awk -v a="$t1" -v b="$t8" 'BEGIN { printf "wgs_metrics_speedup_1_to_8 %.3f %.3f %.2f\n", b, a, a / b }'

export -f ours peer
export DRIVER REF IN T
o1=$(peak_mb bash -c "ours 1")
o8=$(peak_mb bash -c "ours 8")
if [ "${PEER:-1}" = 0 ]; then
  echo "wgs_metrics_peak_MB_t8_t1 $o8 $o1"
else
  pm=$(peak_mb bash -c peer)
  awk -v o="$o1" -v p="$pm" 'BEGIN { printf "wgs_metrics_peak_MB_t1 %d %d %.2f\n", o, p, o / p }'
  awk -v o="$o8" -v p="$pm" 'BEGIN { printf "wgs_metrics_peak_MB_t8 %d %d %.2f\n", o, p, o / p }'
fi

# The sampling alone, on one thread: the processor time of the test that
# bounds it (the wall time on a shared machine says little).
s=$( { /usr/bin/time -f %U "$BUILD/variant/test/algo_tests" \
  --gtest_filter='WgsCoverageStats.DefaultSamplingSkipsRejectedAttemptsQuickly' > /dev/null; } 2>&1 | tail -1)
awk -v s="$s" 'BEGIN { printf "het_sensitivity_defaults_cpu %.3f 1.000 %.2f\n", s, s }'
