#!/usr/bin/env bash
# LongReadDedup on simulated long reads (10-20 kb, 5% duplicates, ~30x over
# the bundled reference) against samtools view -@N -b plus samtools index on
# the same BAM, at N = 1 and 8; the parallel efficiency from 1 to 8 threads;
# peak memory on the whole BAM and on one contig of it (flat in genome
# length); then the grouping of one window against one sort of its records.
# Prints "what ours_s peer_s ratio".
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
IN=$(LONG=1 "$BENCH_ROOT/bench/make_bam.sh")
bench_tmpdir longread_dedup
echo "# input $IN: $(samtools view -c -@"$(nproc)" "$IN") records, $(stat -c %s "$IN") bytes" >&2

ours() { "$DRIVER" -t "$1" -i "$2" --algo LongReadDedup "$T/ours.bam"; }
peer() { samtools view -@"$1" -b -o "$T/peer.bam" "$2" && samtools index -@"$1" "$T/peer.bam"; }

bench_header
declare -A tOurs
for n in 1 8; do
  tOurs[$n]=$(best ours "$n" "$IN")
  line "longread_dedup_t$n" "${tOurs[$n]}" "$(best peer "$n" "$IN")"
done
awk -v a="${tOurs[1]}" -v b="${tOurs[8]}" 'BEGIN { printf "longread_dedup_efficiency_1_to_8 %.3f %.3f %.2f\n", b, a / 8, a / (8 * b) }'

# Peak memory: the whole BAM against its largest contig alone.
samtools view -@8 -b -o "$T/one.bam" "$IN" ecoli_MG1655 && samtools index "$T/one.bam"
export -f ours
export DRIVER T
# At 8 threads the whole BAM keeps more shards in flight than one contig
# has: the one-thread figures show the growth with genome length.
for n in 1 8; do
  whole=$(peak_mb bash -c "ours $n '$IN'")
  one=$(peak_mb bash -c "ours $n '$T/one.bam'")
  awk -v w="longread_dedup_peak_MB_t${n}_whole_vs_one_contig" -v a="$whole" -v o="$one" \
    'BEGIN { printf "%s %d %d %.2f\n", w, a, o, a / o }'
done

bench_build qreaddata
g++ -O2 -std=c++17 -Ivariant/src bench/longread_dedup_bench.cpp variant/src/algo/dedup/LongReadGrouping.cpp \
    variant/src/algo/dedup/DedupImpl.cpp variant/src/algo/dedup/UmiGroupUtil.cpp \
    "$BUILD"/variant/libqreaddata.a "$BUILD"/variant/libqbase.a -lhts -ldeflate -lz -lcrypto -lpthread \
    -o "$T/longread_dedup_bench"
"$T/longread_dedup_bench"
