#!/usr/bin/env bash
# RNASplitReadsAtJunction (--reassign_mapq 255:60, output BAM with its index)
# against samtools view -b followed by samtools index, on N = 1, 4 and 8
# threads, then peak memory per N. The input is the simulated 30x BAM with an
# intron model: about a third of the reads get one or two N operators
# (fixed seed), so the split, the overhang checks and the extra records all
# take part.
# Usage: bench/rna_split.sh [input.bam]   (default: the spliced 30x BAM)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
REF=$DATA/ref/ref.fa.gz
bench_tmpdir rna_split
if [ $# -ge 1 ]; then
  IN=$1
else
  SRC=$(bench_bam)
  IN="$BENCH_DIR/$(basename "$SRC" .bam)_spliced.bam"
  if [ ! -s "$IN.bai" ] || [ "$IN.bai" -ot "$SRC" ]; then
    # Positions stay, so the output stays sorted: an M run of a read is cut
    # into M, N, M (and a second time for one read in six).
    samtools view -h "$SRC" | awk -v seed=48 'BEGIN { srand(seed); OFS = "\t" }
      /^@/ { print; next }
      $6 ~ /^[0-9]+M$/ && rand() < 1 / 3 {
        l = $6 + 0
        if (l >= 60) {
          a = 20 + int(rand() * (l - 40)); n = 50 + int(rand() * 2000)
          if (rand() < 0.5 && a > 40) {
            b = 20 + int(rand() * (a - 40)); m = 50 + int(rand() * 500)
            $6 = b "M" m "N" (a - b) "M" n "N" (l - a) "M"
          } else $6 = a "M" n "N" (l - a) "M"
        }
      }
      { print }' | samtools view -@"$(nproc)" -b -o "$T/spliced.bam" -
    samtools index -@"$(nproc)" "$T/spliced.bam"
    mv "$T/spliced.bam" "$IN"
    mv "$T/spliced.bam.bai" "$IN.bai"
  fi
fi
echo "# input $IN: $(samtools view -c -@"$(nproc)" "$IN") records, $(stat -c %s "$IN") bytes" >&2

ours() { "$DRIVER" -t "$1" -r "$REF" -i "$IN" --algo RNASplitReadsAtJunction --reassign_mapq 255:60 "$T/ours.bam"; }
peer() { samtools view -@"$1" -b -o "$T/peer.bam" "$IN" && samtools index -@"$1" "$T/peer.bam"; }

bench_header
threads=(1 4 8)
for n in "${threads[@]}"; do
  line "rna_split_t$n" "$(best ours "$n")" "$(best peer "$n")"
done
export -f ours peer
export DRIVER REF IN T
for n in "${threads[@]}"; do
  o=$(peak_mb bash -c "ours $n")
  p=$(peak_mb bash -c "peer $n")
  awk -v w="rna_split_peak_MB_t$n" -v o="$o" -v p="$p" 'BEGIN { printf "%s %d %d %.2f\n", w, o, p, o / p }'
done
