#!/bin/bash
# K-mer graph building on the D1 region set (a 300-base window around each
# D1 truth site, its reads from D1.bam), one core, k = 10 and 25: k-mer cache
# building, read threading and dangling-chain recovery per region (median,
# 99th percentile, total), allocations and peak heap per region, k-mer steps
# per second and the share of non-reference steps that needed a hash.
# Prints "what ours_s peer_s ratio" where peer_s is the budget of 5 million
# k-mer steps per second for cache building plus threading (ratio <= 1
# meets it), then '#' lines with the other figures.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_tmpdir asmgraph
bench_build qreaddata
# As in the build: only the SSE4.1 twins are compiled for SSE4.1.
g++ -O2 -std=c++17 -msse4.1 -Ivariant/src -c variant/src/algo/assembler/SWEngineSSE4.cpp -o "$T/sse4.o"
g++ -O2 -std=c++17 -Ivariant/src -Ivariant/test/algo/assembler -DQUANDREL_SHARED_DATA="\"$DATA\"" \
    bench/assembly_graph_bench.cpp \
    $(ls variant/src/algo/assembler/*.cpp | grep -v '/SWEngineSSE4\.cpp$') "$T/sse4.o" \
    "$BUILD"/variant/libqreaddata.a "$BUILD"/variant/libqbase.a \
    -lhts -llmdb -ldeflate -lz -lcrypto -lpthread -o "$T/assembly_graph_bench"
echo "what ours_s peer_s ratio"
taskset -c "${BENCH_CPU:-2}" "$T/assembly_graph_bench"
