#!/bin/bash
# Smith-Waterman engines on haplotype-against-window problems: base-ra and
# base-ar against orig, the vector twins against base-ar (ratio = speed-up)
# on one core (cells per second of all engines as comment lines), and the
# prefix aligner against whole base-ar alignments of the same pairs, and
# sorted batches of 32 candidates against the kept reference (stitched)
# against the same alignments one by one (what stitch=0 runs).
# Prints "what ours_s peer_s ratio".
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_tmpdir swbench
bench_build qreaddata
# As in the build: only the SSE4.1 twins are compiled for SSE4.1.
g++ -O2 -std=c++17 -msse4.1 -Ivariant/src -c variant/src/algo/assembler/SWEngineSSE4.cpp -o "$T/sse4.o"
g++ -O2 -std=c++17 -Ivariant/src bench/sw_bench.cpp \
    $(ls variant/src/algo/assembler/*.cpp | grep -v '/SWEngineSSE4\.cpp$') "$T/sse4.o" \
    "$BUILD"/variant/libqreaddata.a "$BUILD"/variant/libqbase.a \
    -lhts -llmdb -ldeflate -lz -lssl -lcrypto -lpthread -o "$T/sw_bench"
echo "what ours_s peer_s ratio"
taskset -c "${BENCH_CPU:-2}" "$T/sw_bench"
