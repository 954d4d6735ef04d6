#!/bin/bash
# Haplotype BAM output: writing through per-shard files, the in-order merge
# and the on-the-fly index against samtools view -b -@N plus samtools index
# over the same final records (ratio = ours / peer; should stay at or below
# 2), then the merge's peak memory with shard files of 10x and 100x the
# records (should not grow with them).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_tmpdir hapbam
bench_build qreaddata
g++ -O2 -std=c++17 -Ivariant/src bench/hapbam_bench.cpp variant/src/algo/vcall/HapBamWriter.cpp \
    "$BUILD"/variant/libqreaddata.a "$BUILD"/variant/libqbase.a \
    -lhts -llmdb -ldeflate -lz -lcrypto -lpthread -o "$T/hapbam_bench"
IN=$DATA/D1/D1.bam
echo "what ours_s peer_s ratio"
for n in 1 8; do
  ours=$(for _ in $(seq "$RUNS"); do "$T/hapbam_bench" write "$IN" "$T/ours.bam" 32 $n; done | sort -g | head -1)
  peer=$(best bash -c "samtools view -b -@$n -o '$T/peer.bam' '$T/ours.bam' && samtools index '$T/peer.bam'")
  awk -v n=$n -v a="$ours" -v b="$peer" 'BEGIN { printf "write_merge_index_t%d %.3f %.3f %.2f\n", n, a, b, a / b }'
done
for k in 1 10 100; do
  mkdir -p "$T/gen$k"
  "$T/hapbam_bench" gen "$IN" "$T/gen$k" 4 $((2000 * k))
  echo "# merge peak MiB with $((2000 * k)) records per shard file: $(peak_mb "$T/hapbam_bench" merge "$IN" "$T/gen$k" 4 "$T/m$k.bam")"
done
