#!/bin/bash
# The whole assembly subsystem: the read-threading and the multi-k-mer
# assembler on the D1 and DS1 truth-window region sets (300 bases around
# each truth site, clips from D1.bam and the DS1 tumour BAM). Prints
# "what ours_s peer_s ratio" lines: each assembler's one-thread total against
# the pair-HMM scoring of the same clips against its candidates (target at
# most 1) and the set on 8 threads against 1 (target efficiency 0.8, i.e.
# ratio at most 0.156); '#' lines give per-region medians, 99th percentiles,
# the split by step timer and heap peaks per region.
# BENCH_CPUS: the cores to run on (default 0-7).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_tmpdir assembly
bench_build qreaddata
cmake --build "$BUILD" -j4 --target qdriver >/dev/null
g++ -O2 -std=c++17 -Ivariant/src -Ivariant/test/algo/assembler -Ibench -DQUANDREL_SHARED_DATA="\"$DATA\"" \
    bench/assembly_bench.cpp "$BUILD"/variant/libqdriver.a \
    "$BUILD"/variant/libqreaddata.a "$BUILD"/variant/libqbase.a \
    -lhts -llmdb -llapack -lblas -ldeflate -lz -lssl -lcrypto -lpthread -o "$T/assembly_bench"
# The thread timings run in a second binary without the counting allocator.
g++ -O2 -std=c++17 -DBENCH_HEAP_NO_HOOKS -Ivariant/src -Ivariant/test/algo/assembler -Ibench \
    -DQUANDREL_SHARED_DATA="\"$DATA\"" bench/assembly_bench.cpp "$BUILD"/variant/libqdriver.a \
    "$BUILD"/variant/libqreaddata.a "$BUILD"/variant/libqbase.a \
    -lhts -llmdb -llapack -lblas -ldeflate -lz -lssl -lcrypto -lpthread -o "$T/assembly_scaling"
echo "what ours_s peer_s ratio"
taskset -c "${BENCH_CPUS:-0-7}" "$T/assembly_bench"
taskset -c "${BENCH_CPUS:-0-7}" "$T/assembly_scaling"
