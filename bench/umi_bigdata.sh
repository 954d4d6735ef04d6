#!/usr/bin/env bash
# UMI-tag chunk files and the big-data training: a 10-million-record chunk
# file of 8 tag-sorted runs read through the batch pipeline at 8 threads
# against samtools merge -@8 -u -n -t RX of the same runs; the training
# (train_big_data_models) at 8 threads against 1 thread on a 1-million-record
# file, with the "total ac mem" line and the peak memory of the training on
# both files (it grows with the batches in flight, not the reads). The training runs
# with batches of TRAIN_CHUNK estimated bytes (umi_read_chunk_size, default
# here 32 MiB): at the default 256 MiB a million records make two batches,
# too few for the stages to overlap.
# Usage: bench/umi_bigdata.sh   (RUNS defaults to 1; RECORDS, TRAIN_RECORDS, TRAIN_CHUNK)
set -euo pipefail
RUNS=${RUNS:-1}
RECORDS=${RECORDS:-10000000}
TRAIN_RECORDS=${TRAIN_RECORDS:-1000000}
TRAIN_CHUNK=${TRAIN_CHUNK:-33554432}
. "$(dirname "$0")/lib.sh"
bench_tmpdir umibigdata
bench_build qreaddata
cmake --build "$BUILD" -j4 --target qdriver >/dev/null
g++ -O2 -std=c++17 -Ivariant/src -Ivariant/test bench/umi_bigdata_bench.cpp "$BUILD"/variant/libqdriver.a \
    "$BUILD"/variant/libqreaddata.a "$BUILD"/variant/libqbase.a -lhts -llmdb -llapack -lblas -ldeflate -lz -lssl -lcrypto -lpthread \
    -o "$T/bench"
mkdir -p "$BENCH_DIR"
printf '@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:c1\tLN:2000000\n' | samtools view --no-PG -b -o "$T/h.bam" -
BIG=$BENCH_DIR/umi_bigdata_$RECORDS
SMALL=$BENCH_DIR/umi_bigdata_$TRAIN_RECORDS
[ -s "$BIG.chunk.offsets" ] || "$T/bench" make "$T/h.bam" "$BIG" "$RECORDS" 8
[ -s "$SMALL.chunk.offsets" ] || "$T/bench" make "$T/h.bam" "$SMALL" "$TRAIN_RECORDS" 8
echo "# load: $(uptime | sed 's/.*load/load/')" >&2

ours_read() { "$T/bench" read "$BIG" 8; }
peer_merge() { samtools merge -f -@8 -u -n -t RX -o "$T/merged.bam" "$BIG".run?.bam; }
train_t() { umi_read_chunk_size=$TRAIN_CHUNK "$T/bench" train "$SMALL" "$1"; }
export -f ours_read peer_merge train_t
export T BIG SMALL TRAIN_CHUNK

bench_header
line umi_tag_pipeline_read_t8_vs_samtools_merge "$(best ours_read)" "$(best peer_merge)"
bench_t1_t8 umi_bigdata_train train_t
umi_read_chunk_size=$TRAIN_CHUNK "$T/bench" train "$SMALL" 8 2>&1 >/dev/null | grep -e 'total ac mem' -e 'Training used' | sed 's/^/# small: /' >&2
echo "# peak RSS, training at 8 threads: $(umi_read_chunk_size=$TRAIN_CHUNK peak_mb "$T/bench" train "$SMALL" 8) MiB ($TRAIN_RECORDS records)" >&2
echo "# peak RSS, training at 8 threads: $(umi_read_chunk_size=$TRAIN_CHUNK peak_mb "$T/bench" train "$BIG" 8) MiB ($RECORDS records)" >&2
echo "# peak RSS, pipeline read of $RECORDS records at 8 threads: $(peak_mb "$T/bench" read "$BIG" 8) MiB" >&2
echo "# load: $(uptime | sed 's/.*load/load/')" >&2
