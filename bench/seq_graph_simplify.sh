#!/bin/bash
# Sequence-graph simplification and best paths on the D1 region set (a
# 300-base window around each D1 truth site, its reads from D1.bam), one
# core, k = 10 and 25, and the trimming of each region's candidates. Prints
# "what ours_s peer_s ratio" where peer_s is the time of building the same
# regions' k-mer graphs in the same run (ratio <= 1: simplification plus
# enumeration cost no more than building), then '#' lines with per-graph
# times, cycle counts, trimming times and peak heap per region.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_tmpdir seqgraph
bench_build qreaddata
# As in the build: only the SSE4.1 twins are compiled for SSE4.1.
g++ -O2 -std=c++17 -msse4.1 -Ivariant/src -c variant/src/algo/assembler/SWEngineSSE4.cpp -o "$T/sse4.o"
g++ -O2 -std=c++17 -Ivariant/src -Ivariant/test/algo/assembler -DQUANDREL_SHARED_DATA="\"$DATA\"" \
    bench/seq_graph_simplify_bench.cpp \
    $(ls variant/src/algo/assembler/*.cpp | grep -v '/SWEngineSSE4\.cpp$') "$T/sse4.o" \
    "$BUILD"/variant/libqreaddata.a "$BUILD"/variant/libqbase.a \
    -lhts -llmdb -ldeflate -lz -lcrypto -lpthread -o "$T/seq_graph_simplify_bench"
echo "what ours_s peer_s ratio"
taskset -c "${BENCH_CPU:-2}" "$T/seq_graph_simplify_bench"
