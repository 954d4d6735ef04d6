#!/usr/bin/env bash
# LocusCollector over the 30x bench BAM at 1 and 8 threads against
# `samtools view -c -@N` on the same BAM (the peer only decodes), the
# speed-up from 1 to 8 threads (ratio t8/t1; parallel efficiency is
# t1 / (8 * t8)), and peak memory ("what ours_MB t1_MB ratio").
# SHARDS=<length> runs our stage with shards of that length (the default 1 Mb
# gives the bench BAM 11 shards, which caps 8 threads at 11/16 of the work).
# Usage: bench/locuscollector.sh
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
IN=$(bench_bam)
bench_tmpdir locuscollector
echo "# input $IN: $(stat -c %s "$IN") bytes; machine shared with other jobs" >&2

ours() { "$DRIVER" -t "$1" ${SHARDS:+--traverse_param "$SHARDS/1000"} -i "$IN" --algo LocusCollector "$T/score_t$1.txt.gz"; }
peer() { samtools view -c -@"$1" "$IN"; }

bench_header
read -r t1 t8 < <(best_alternating ours 1 8)
line locuscollector_t1_vs_view_c "$t1" "$(best peer 1)"
line locuscollector_t8_vs_view_c "$t8" "$(best peer 8)"
line locuscollector_t8_vs_t1 "$t8" "$t1"
awk -v a="$t1" -v b="$t8" 'BEGIN { printf "# parallel efficiency 1 -> 8 threads: %.2f\n", a / (8 * b) }' >&2
bench_ceiling locuscollector "$t1" "$t8" ours
export -f ours
export DRIVER IN T SHARDS
m1=$(peak_mb bash -c "ours 1")
m8=$(peak_mb bash -c "ours 8")
awk -v o="$m8" -v p="$m1" 'BEGIN { printf "locuscollector_peak_MB_t8_vs_t1 %d %d %.2f\n", o, p, o / p }'
cmp <(bgzip -dc "$T/score_t1.txt.gz" | grep -v CommandLine) <(bgzip -dc "$T/score_t8.txt.gz" | grep -v CommandLine) >/dev/null ||
  echo "# warning: t1 and t8 files differ" >&2
