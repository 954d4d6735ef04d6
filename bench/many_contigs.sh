#!/usr/bin/env bash
# The ReadWriter stage on a reference of many small contigs (every contig is
# a shard of its own) against samtools view -b followed by samtools index,
# on 1 and all threads: wall time, peak memory and output size.
# Env: CONTIGS (100000), COVERAGE (1, simulated 2x150 bp pairs), SEED (1).
# Output lines: "what ours peer ratio" (seconds, MB, bytes).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
CONTIGS=${CONTIGS:-100000}
COVERAGE=${COVERAGE:-1}
SEED=${SEED:-1}
bench_driver

# Inputs, made once: contigs of 200-2000 bp drawn from one random sequence,
# reads simulated over them, sorted and indexed by samtools.
IN_DIR=$BENCH_DIR/contigs${CONTIGS}_${COVERAGE}x_s$SEED
REF=$IN_DIR/ref.fa
IN=$IN_DIR/in.bam
mkdir -p "$IN_DIR"
exec 9> "$IN_DIR/.lock"
flock 9
if [ ! -s "$IN.bai" ]; then
  work=$(mktemp -d "$IN_DIR/make.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  g++ -O2 -std=c++17 bench/make_bam_sim.cpp -o "$work/sim"
  awk -v n="$CONTIGS" -v seed="$SEED" 'BEGIN {
    srand(seed); pool = ""; for (i = 0; i < 4096; i++) pool = pool substr("ACGT", 1 + int(rand() * 4), 1)
    big = ""; for (i = 0; i < 64; i++) big = big substr(pool, 1 + int(rand() * 2048), 2048)
    for (c = 1; c <= n; c++) {
      len = 200 + int(rand() * 1801); printf(">c%d\n", c)
      for (o = 0; o < len; o += 60) {
        k = len - o < 60 ? len - o : 60
        print substr(big, 1 + int(rand() * (length(big) - k)), k)
      }
    }
  }' > "$work/ref.fa"
  samtools faidx "$work/ref.fa"
  "$work/sim" "$work/ref.fa" "$COVERAGE" 150 "$SEED" |
    samtools sort -@"$(nproc)" -m 512M -T "$work/sort" -o "$work/in.bam" -
  samtools index "$work/in.bam"
  mv "$work/ref.fa.fai" "$REF.fai"
  mv "$work/ref.fa" "$REF"
  mv "$work/in.bam" "$IN"
  mv "$work/in.bam.bai" "$IN.bai"
  echo "made $IN" >&2
fi
flock -u 9

bench_tmpdir many_contigs
echo "# input $IN: $CONTIGS contigs, $(samtools view -c -@"$(nproc)" "$IN") records, $(stat -c %s "$IN") bytes" >&2

ours() { "$DRIVER" -t "$1" -r "$REF" -i "$IN" --algo ReadWriter "$T/ours.bam"; }
peer() { samtools view -@"$1" -b -o "$T/peer.bam" "$IN" && samtools index -@"$1" "$T/peer.bam"; }
export -f ours peer
export DRIVER REF IN T

bench_header
threads=(1 "$(nproc)")
for n in "${threads[@]}"; do
  line "many_contigs_t$n" "$(best ours "$n")" "$(best peer "$n")"
done
for n in "${threads[@]}"; do
  o=$(peak_mb bash -c "ours $n")
  p=$(peak_mb bash -c "peer $n")
  awk -v w="many_contigs_peak_MB_t$n" -v o="$o" -v p="$p" 'BEGIN { printf "%s %d %d %.2f\n", w, o, p, o / p }'
done
o=$(stat -c %s "$T/ours.bam")
p=$(stat -c %s "$T/peer.bam")
awk -v o="$o" -v p="$p" 'BEGIN { printf "many_contigs_output_bytes %d %d %.3f\n", o, p, o / p }'
# The outputs hold the same records.
cmp <(samtools view "$T/ours.bam" | md5sum) <(samtools view "$T/peer.bam" | md5sum) >/dev/null ||
  echo "# warning: outputs differ" >&2
