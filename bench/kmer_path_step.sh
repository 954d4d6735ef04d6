#!/bin/bash
# The k to k + 1 step of the multi-k-mer assembler's path graph over the D1
# region set, one core: every step from the pruned k = 10 graph up to the
# window length, against rebuilding the k-mer graph at the same k + 1 from
# the reads with the builder. Prints "what ours_s peer_s ratio" (target:
# ratio at most 0.50), then '#' lines with per-step times by graph size and
# the heap per region (live bytes after the first step and the most after
# any later step: the path graphs and their threading records are reused).
# KPG_SITE_STEP=n takes every n-th truth site.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_tmpdir kmerpathstep
bench_build qreaddata
# As in the build: only the SSE4.1 twins are compiled for SSE4.1.
g++ -O2 -std=c++17 -msse4.1 -Ivariant/src -c variant/src/algo/assembler/SWEngineSSE4.cpp -o "$T/sse4.o"
g++ -O2 -std=c++17 -Ivariant/src -Ivariant/test/algo/assembler -DQUANDREL_SHARED_DATA="\"$DATA\"" \
    bench/kmer_path_step_bench.cpp \
    $(ls variant/src/algo/assembler/*.cpp | grep -v '/SWEngineSSE4\.cpp$') "$T/sse4.o" \
    "$BUILD"/variant/libqreaddata.a "$BUILD"/variant/libqbase.a \
    -lhts -llmdb -ldeflate -lz -lcrypto -lpthread -o "$T/kmer_path_step_bench"
echo "what ours_s peer_s ratio"
taskset -c "${BENCH_CPU:-2}" "$T/kmer_path_step_bench"
