#!/bin/bash
# Path tracing of the multi-k-mer assembler on synthetic chains, one core:
# the time per extendByPair growth step at 10,000 edges against 1,000 (the
# settled head of the path is not rescanned: target ratio at most 2), and
# the operator-new calls of threading records when the path graph is rebuilt
# for later k-mer sizes (target 0). Prints "what ours_s peer_s ratio" lines.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_tmpdir pathtrace
bench_build qreaddata
g++ -O2 -std=c++17 -Ivariant/src -Ibench bench/path_trace_bench.cpp variant/src/algo/assembler/PathTrace.cpp \
    variant/src/algo/assembler/KmerPathGraph.cpp "$BUILD"/variant/libqreaddata.a "$BUILD"/variant/libqbase.a \
    -lhts -llmdb -ldeflate -lz -lcrypto -lpthread -o "$T/path_trace_bench"
echo "what ours_s peer_s ratio"
taskset -c "${BENCH_CPU:-2}" "$T/path_trace_bench"
