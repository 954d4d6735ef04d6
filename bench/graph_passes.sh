#!/bin/bash
# Graph passes of the read-threading assembler (cycle test, fixed and
# adaptive chain pruning, removal of paths off the reference, conversion to
# a sequence graph and its trimming) over the k-mer graphs of the D1 region
# set, one core, k = 10 and 25, against building those graphs. Prints
# "what ours_s peer_s ratio" with the passes' total as ours and the build
# total as peer (target: ratio under 0.20), then '#' lines with per-region
# medians and allocations of every pass.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_tmpdir graphpasses
bench_build qreaddata
# As in the build: only the SSE4.1 twins are compiled for SSE4.1.
g++ -O2 -std=c++17 -msse4.1 -Ivariant/src -c variant/src/algo/assembler/SWEngineSSE4.cpp -o "$T/sse4.o"
g++ -O2 -std=c++17 -Ivariant/src -Ivariant/test/algo/assembler -DQUANDREL_SHARED_DATA="\"$DATA\"" \
    bench/graph_passes_bench.cpp \
    $(ls variant/src/algo/assembler/*.cpp | grep -v '/SWEngineSSE4\.cpp$') "$T/sse4.o" \
    "$BUILD"/variant/libqreaddata.a "$BUILD"/variant/libqbase.a \
    -lhts -llmdb -ldeflate -lz -lssl -lcrypto -lpthread -o "$T/graph_passes_bench"
echo "what ours_s peer_s ratio"
taskset -c "${BENCH_CPU:-2}" "$T/graph_passes_bench"
