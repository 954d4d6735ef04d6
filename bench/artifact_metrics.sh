#!/usr/bin/env bash
# SequenceArtifactMetricsAlgo against picard CollectSequencingArtifactMetrics
# (-Xmx4g, no thread option there) at context_size 1, ours at -t 1 and -t 8;
# our speed-up from 1 to 8 threads; then context_size 5 (12 * 4^10 counters
# per library) at -t 8 against context_size 1 and its peak memory against
# the 6 GB budget ("what ours peer ratio"); and what k5 adds to k1 against
# the time to write its large tables' bytes with plain writers.
# Usage: bench/artifact_metrics.sh [input.bam]   (default: the simulated 30x BAM)
# Picard runs once (it takes minutes); ours best of RUNS. PEER=0 leaves
# picard out (our lines only), for short locked runs.
# SHARDS=<length> runs our stage with shards of that length (the default 1 Mb
# gives the 10.6 Mb reference 11 shards, too few for 8 threads).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
IN=${1:-$(bench_bam)}
REF=$DATA/ref/ref.fa.gz
bench_tmpdir artifact
echo "# input $IN: $(samtools view -c -@"$(nproc)" "$IN") records" >&2

ours() { "$DRIVER" -t "$1" ${SHARDS:+--traverse_param "$SHARDS/1000"} -r "$REF" -i "$IN" --algo SequenceArtifactMetricsAlgo --context_size "$2" "$T/ours$2"; }
peer() { PicardCommandLine -Xmx4g CollectSequencingArtifactMetrics I="$IN" O="$T/peer" R="$REF" USE_OQ=false \
           CONTEXT_SIZE=1; }

# Best of RUNS with the previous run's tables removed before each (untimed):
# truncating 1.6 GB of cached pages when a run reopens them is not the
# stage's work. best_fresh threads context_size
best_fresh() {
  local b= t _
  for _ in $(seq "$RUNS"); do
    rm -f "$T/ours$2".*
    t=$(elapsed ours "$1" "$2") || return 1
    b=$(awk -v t="$t" -v b="$b" 'BEGIN { print (b == "" || t < b) ? t : b }')
  done
  echo "$b"
}

bench_header
t1=$(best_fresh 1 1)
t8=$(best_fresh 8 1)
if [ "${PEER:-1}" != 0 ]; then
  p=$(elapsed peer)
  line k1_t1 "$t1" "$p"
  line k1_t8 "$t8" "$p"
fi
awk -v a="$t1" -v b="$t8" 'BEGIN { printf "speedup_1_to_8 %.3f %.3f %.2f\n", b, a, a / b }'
k5=$(best_fresh 8 5)
line k5_vs_k1_t8 "$k5" "$t8"
# What k5 adds to k1 against the machine's time to put its three large
# tables' bytes into the page cache: three plain writers side by side into
# blocks allocated ahead, best of RUNS, files removed before each as for our
# runs. New pages cost the same whichever file or thread fills them, so
# this is the floor of k5's close for these bytes.
read -r -a sizes <<< "$(stat -c %s "$T/ours5".{pre_adapter_detail,bait_bias_detail,oxog}_metrics | tr '\n' ' ')"
fill() {
  local i p pids=() rc=0
  for i in "${!sizes[@]}"; do
    { : > "$T/fill$i" && fallocate -n -l "${sizes[$i]}" "$T/fill$i" && dd if=/dev/zero of="$T/fill$i" bs=1M iflag=count_bytes \
        count="${sizes[$i]}" conv=notrunc status=none; } & pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || rc=1; done
  return $rc
}
fb=
for _ in $(seq "$RUNS"); do
  rm -f "$T/ours5".* "$T"/fill*
  ft=$(elapsed fill) || exit 1
  fb=$(awk -v t="$ft" -v b="$fb" 'BEGIN { print (b == "" || t < b) ? t : b }')
done
rm -f "$T"/fill*
line k5_extra_vs_page_fill_t8 "$(awk -v a="$k5" -v b="$t8" 'BEGIN { print a - b }')" "$fb"
mb=$(peak_mb "$DRIVER" -t 8 -r "$REF" -i "$IN" --algo SequenceArtifactMetricsAlgo --context_size 5 "$T/ours5")
awk -v m="$mb" 'BEGIN { printf "k5_t8_peak_MB %d 6144 %.2f\n", m, m / 6144 }'
