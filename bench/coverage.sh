#!/usr/bin/env bash
# CoverageMetrics' per-locus depth table against `samtools depth -aa` on the
# same reads: one input at -t 1 and -t 8, then the reads in three read
# groups (three inputs) with two partitions; our speed-up from 1 to 8
# threads; peak memory ("what ours_MB peer_MB ratio") and the peak of the
# run's temporary space while shards wait for the merger.
# Usage: bench/coverage.sh [input.bam]   (default: the simulated 30x BAM)
# SHARDS=<length> runs our stage with shards of that length (the default 1 Mb
# gives the 10.6 Mb reference 11 shards, few for 8 threads).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
IN=${1:-$(bench_bam)}
REF=$DATA/ref/ref.fa.gz
bench_tmpdir coverage
echo "# input $IN" >&2

# The input's reads in three read groups, by mate and strand.
GROUPS_DIR="$BENCH_DIR/coverage3rg_$(basename "$IN" .bam)"
if [ ! -s "$GROUPS_DIR/rg3.bam.bai" ]; then
  mkdir -p "$GROUPS_DIR"
  filters=("-f 0x40 -F 0x10" "-f 0x50" "-F 0x40")
  for i in 1 2 3; do
    # shellcheck disable=SC2086
    samtools view -u ${filters[$((i - 1))]} "$IN" |
      samtools addreplacerg -r "@RG\tID:rg$i\tSM:s$((i < 3 ? 1 : 2))\tLB:lib$i" -o "$GROUPS_DIR/rg$i.bam" -
    samtools index "$GROUPS_DIR/rg$i.bam"
  done
fi
THREE=("$GROUPS_DIR/rg1.bam" "$GROUPS_DIR/rg2.bam" "$GROUPS_DIR/rg3.bam")
THREE_IN=()
for f in "${THREE[@]}"; do THREE_IN+=(-i "$f"); done

ours() { local n=$1; shift; "$DRIVER" -t "$n" --temp_dir "$T" ${SHARDS:+--traverse_param "$SHARDS/1000"} -r "$REF" "$@" --algo CoverageMetrics \
           ${PARTITIONS:-} "$T/ours.txt"; }
peer() { samtools depth -aa -o "$T/peer.txt" "$@"; }

bench_header
p1=$(best peer "$IN")
t1=$(best ours 1 -i "$IN")
t8=$(best ours 8 -i "$IN")
line depth_t1 "$t1" "$p1"
line depth_t8 "$t8" "$p1"
awk -v a="$t1" -v b="$t8" 'BEGIN { printf "depth_speedup_1_to_8 %.3f %.3f %.2f\n", b, a, a / b }'

p3=$(best peer "${THREE[@]}")
export PARTITIONS="--partition sample --partition library"
g1=$(best ours 1 "${THREE_IN[@]}")
g8=$(best ours 8 "${THREE_IN[@]}")
line depth_3rg_2partitions_t1 "$g1" "$p3"
line depth_3rg_2partitions_t8 "$g8" "$p3"
awk -v a="$g1" -v b="$g8" 'BEGIN { printf "depth_3rg_speedup_1_to_8 %.3f %.3f %.2f\n", b, a, a / b }'
unset PARTITIONS

echo "what ours_MB peer_MB ratio"
pm=$(peak_mb samtools depth -aa -o "$T/peer.txt" "$IN")
m1=$(peak_mb "$DRIVER" -t 1 -r "$REF" -i "$IN" --algo CoverageMetrics "$T/ours.txt")
m8=$(peak_mb "$DRIVER" -t 8 -r "$REF" -i "$IN" --algo CoverageMetrics "$T/ours.txt")
line peak_memory_t1 "$m1" "$pm"
line peak_memory_t8 "$m8" "$pm"

# Temporary space: shards' per-locus files not merged yet, sampled while
# the run goes on.
mkdir -p "$T/tmp"
"$DRIVER" -t 8 --temp_dir "$T/tmp" ${SHARDS:+--traverse_param "$SHARDS/1000"} -r "$REF" -i "$IN" --algo CoverageMetrics "$T/ours.txt" >/dev/null 2>&1 &
pid=$!
peak=0
while kill -0 "$pid" 2>/dev/null; do
  s=$(du -sb "$T/tmp" 2>/dev/null | cut -f1 || echo 0)
  [ "${s:-0}" -gt "$peak" ] && peak=$s
  sleep 0.05
done
wait "$pid"
echo "# temporary space peak $((peak / 1048576)) MiB; per-locus table $(($(stat -c %s "$T/ours.txt") / 1048576)) MiB"
