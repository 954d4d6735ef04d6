#!/usr/bin/env bash
# The ReadWriter stage (copy to a new BAM with its index, default level)
# against samtools view -b followed by samtools index, on N = 1, 4 and all
# threads. Then peak memory per N: "what ours_MB peer_MB ratio".
# Usage: bench/readwriter.sh [input.bam]   (default: the simulated 30x BAM)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
IN=${1:-$(bench_bam)}
REF=$DATA/ref/ref.fa.gz
bench_tmpdir readwriter
echo "# input $IN: $(samtools view -c -@"$(nproc)" "$IN") records, $(stat -c %s "$IN") bytes" >&2

ours() { "$DRIVER" -t "$1" -r "$REF" -i "$IN" --algo ReadWriter "$T/ours.bam"; }
peer() { samtools view -@"$1" -b -o "$T/peer.bam" "$IN" && samtools index -@"$1" "$T/peer.bam"; }

bench_header
threads=(1 4 "$(nproc)")
for n in "${threads[@]}"; do
  line "readwriter_t$n" "$(best ours "$n")" "$(best peer "$n")"
done
for n in "${threads[@]}"; do
  export -f ours peer
  export DRIVER REF IN T
  o=$(peak_mb bash -c "ours $n")
  p=$(peak_mb bash -c "peer $n")
  awk -v w="readwriter_peak_MB_t$n" -v o="$o" -v p="$p" 'BEGIN { printf "%s %d %d %.2f\n", w, o, p, o / p }'
done
# The outputs hold the same records.
cmp <(samtools view "$T/ours.bam" | md5sum) <(samtools view "$T/peer.bam" | md5sum) >/dev/null ||
  echo "# warning: outputs differ" >&2
