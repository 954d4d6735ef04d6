#!/usr/bin/env bash
# The ReadWriter stage writing CRAM (with its .crai/.bai) against
# samtools view -C -T ref.fa followed by samtools index, on N = 1, 4 and all
# threads; then output size, peak memory per N ("what ours_MB peer_MB
# ratio"), and the time the merger spent joining parts against the run.
# Usage: bench/cram-write.sh [input.bam]   (default: the simulated 30x BAM)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
IN=${1:-$(bench_bam)}
REF=$DATA/ref/ref.fa.gz
bench_tmpdir cramwrite
echo "# input $IN: $(stat -c %s "$IN") bytes" >&2

ours() { "$DRIVER" -t "$1" -r "$REF" -i "$IN" --algo ReadWriter "$T/ours.cram"; }
peer() { samtools view -@"$1" -C -T "$REF" -o "$T/peer.cram" "$IN" && samtools index "$T/peer.cram"; }

bench_header
threads=(1 4 "$(nproc)")
for n in "${threads[@]}"; do
  line "cram_write_t$n" "$(best ours "$n")" "$(best peer "$n")"
done
awk -v o="$(stat -c %s "$T/ours.cram")" -v p="$(stat -c %s "$T/peer.cram")" \
  'BEGIN { printf "cram_size_bytes %d %d %.3f\n", o, p, o / p }'
for n in "${threads[@]}"; do
  export -f ours peer
  export DRIVER REF IN T
  o=$(peak_mb bash -c "ours $n")
  p=$(peak_mb bash -c "peer $n")
  awk -v w="cram_peak_MB_t$n" -v o="$o" -v p="$p" 'BEGIN { printf "%s %d %d %.2f\n", w, o, p, o / p }'
done
# Join cost: the merger's time in ParallelCramWriter::add against the run.
"$DRIVER" -t "$(nproc)" -r "$REF" -i "$IN" --algo ReadWriter "$T/ours.cram" 2> "$T/err" >/dev/null
awk '/^ParallelCramWriter::add:/ { j = $(NF-1) } /^overall:/ { o = $(NF-1) }
     END { printf "cram_join_share %.3f %.3f %.3f\n", j, o, j / o }' "$T/err"
# The outputs hold the same records.
cmp <(samtools view -T "$REF" "$T/ours.cram" | md5sum) <(samtools view -T "$REF" "$T/peer.cram" | md5sum) >/dev/null ||
  echo "# warning: outputs differ" >&2
