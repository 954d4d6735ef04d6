#!/usr/bin/env bash
# The Realigner stage (D1's known sites, default mate-fix limit, output BAM
# with its index) against samtools view -b followed by samtools index, on
# N = 1, 4 and 8 threads. Then peak memory per N ("what ours_MB peer_MB
# ratio"), and ours on D1 and on the bench BAM: the fixer holds a bounded
# number of reads, so peak memory stays flat as the input grows. First, two
# lines of their own: consensus scoring in pool tasks (8 threads, the
# default chunk size) against serial scoring on a synthetic target of 5,000
# reads and 20 consensuses (ours: pooled, peer: serial; the same result is
# checked), and the stage on DS1's tumour against --algo ReadWriter on the
# same input at 8 threads (peer: ReadWriter).
# Usage: bench/realigner.sh [input.bam]   (default: the simulated 30x BAM)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
IN=${1:-$(bench_bam)}
REF=$DATA/ref/ref.fa.gz
KNOWN=$DATA/D1/known_sites.vcf.gz
bench_tmpdir realigner
echo "# input $IN: $(samtools view -c -@"$(nproc)" "$IN") records, $(stat -c %s "$IN") bytes" >&2

ours() { "$DRIVER" -t "$1" -r "$REF" -i "${2:-$IN}" --algo Realigner -k "$KNOWN" "$T/ours.bam"; }
peer() { samtools view -@"$1" -b -o "$T/peer.bam" "$IN" && samtools index -@"$1" "$T/peer.bam"; }

bench_header
bench_build qreaddata
g++ -O2 -std=c++17 -Ivariant/src bench/realign_scoring_bench.cpp variant/src/algo/rewrite/RealignConsensus.cpp \
    variant/src/algo/rewrite/RealignRead.cpp "$BUILD"/variant/libqreaddata.a "$BUILD"/variant/libqbase.a \
    -lhts -llmdb -ldeflate -lz -lcrypto -lpthread -o "$T/realign_scoring_bench"
"$T/realign_scoring_bench" 8 10000
TUMOR=$DATA/DS1/tumor.bam
realign_tumor() { "$DRIVER" -t 8 -r "$REF" -i "$TUMOR" --algo Realigner -k "$KNOWN" "$T/tumor_ra.bam"; }
write_tumor() { "$DRIVER" -t 8 -r "$REF" -i "$TUMOR" --algo ReadWriter "$T/tumor_rw.bam"; }
line realigner_ds1_tumor_vs_readwriter_t8 "$(best realign_tumor)" "$(best write_tumor)"
threads=(1 4 8)
for n in "${threads[@]}"; do
  line "realigner_t$n" "$(best ours "$n")" "$(best peer "$n")"
done
export -f ours peer
export DRIVER REF IN T KNOWN
for n in "${threads[@]}"; do
  o=$(peak_mb bash -c "ours $n")
  p=$(peak_mb bash -c "peer $n")
  awk -v w="realigner_peak_MB_t$n" -v o="$o" -v p="$p" 'BEGIN { printf "%s %d %d %.2f\n", w, o, p, o / p }'
done
small=$(peak_mb bash -c "ours 4 $DATA/D1/D1.bam")
large=$(peak_mb bash -c "ours 4")
awk -v o="$large" -v p="$small" 'BEGIN { printf "realigner_peak_MB_t4_input_vs_D1 %d %d %.2f\n", o, p, o / p }'
# Every record once (the fix-up rewrites mate fields, not names or flags).
cmp <(samtools view "$T/ours.bam" | cut -f 1,2 | sort | md5sum) <(samtools view "$T/peer.bam" | cut -f 1,2 | sort | md5sum) \
  >/dev/null || echo "# warning: outputs hold other records" >&2
