#!/usr/bin/env bash
# OrientationBias on the simulated 60x BAM against samtools mpileup
# (-B -x -Q 21 -q 20, the same read and base filters) at one thread; our
# parallel efficiency from 1 to 8 threads; the learning step (timer "learn")
# against one second; user CPU seconds at 8 threads against 1; peak memory at
# 8 threads ("what ours peer ratio").
# Usage: bench/orientation_bias.sh [input.bam]   (default: COVERAGE=60 make_bam.sh)
# SHARDS=250000 runs our stage with shards of that length (the default 1 Mb
# cuts the bundled reference into 11 shards: 8 threads then work two rounds,
# which caps the efficiency at 11 / 16).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
IN=${1:-$(COVERAGE=60 bench_bam)}
REF=$DATA/ref/ref.fa.gz
SAMPLE=$(samtools view -H "$IN" | awk -F'\t' '/^@RG/ { for (i = 2; i <= NF; i++) if ($i ~ /^SM:/) { print substr($i, 4); exit } }')
bench_tmpdir orientation
echo "# input $IN, sample $SAMPLE" >&2

ours() { "$DRIVER" -t "$1" ${SHARDS:+--traverse_param "$SHARDS/1000"} -r "$REF" -i "$IN" --algo OrientationBias --tumor_sample "$SAMPLE" "$T/prior$1.tsv"; }
peer() { samtools mpileup -B -x -Q 21 -q 20 "$IN"; }

bench_header
p=$(best peer)
t1=$(best ours 1)
line t1_vs_mpileup "$t1" "$p"
t8=$(best ours 8)
awk -v a="$t1" -v b="$t8" 'BEGIN { printf "efficiency_1_to_8 %.3f %.3f %.2f\n", b, a / 8, a / (8 * b) }'
# CPU seconds spent at 1 and at 8 threads: what the threads cost beyond the
# work itself, which a loaded machine does not hide the way it hides wall time.
cpu() {
  /usr/bin/time -f %U -o "$T/cpu" "$DRIVER" -t "$1" ${SHARDS:+--traverse_param "$SHARDS/1000"} -r "$REF" -i "$IN" --algo OrientationBias --tumor_sample "$SAMPLE" \
    "$T/cpu$1.tsv" >/dev/null 2>&1
  cat "$T/cpu"
}
u1=$(cpu 1)
u8=$(cpu 8)
awk -v a="$u1" -v b="$u8" 'BEGIN { printf "cpu_seconds_8_vs_1 %.3f %.3f %.2f\n", b, a, b / a }'
learn=$("$DRIVER" -t 8 -r "$REF" -i "$IN" --algo OrientationBias --tumor_sample "$SAMPLE" "$T/learn.tsv" 2>&1 |
        awk '$1 == "learn:" { print $8 }')
line learn_vs_1s "${learn:-0}" 1
mb=$(peak_mb "$DRIVER" -t 8 -r "$REF" -i "$IN" --algo OrientationBias --tumor_sample "$SAMPLE" "$T/mem.tsv")
awk -v m="$mb" 'BEGIN { printf "peak_MB_t8 %d 1024 %.2f\n", m, m / 1024 }'
