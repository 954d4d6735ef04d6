#!/bin/bash
# Smith-Waterman engines on haplotype-against-window problems: base-ra and
# base-ar against orig on one core (cells per second as comment lines), and
# the prefix aligner against whole base-ar alignments of the same pairs.
# Prints "what ours_s peer_s ratio".
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_tmpdir swbench
bench_build qbase
g++ -O2 -std=c++17 -Ivariant/src bench/sw_bench.cpp variant/src/algo/assembler/*.cpp \
    "$BUILD"/variant/libqbase.a -ldeflate -lz -lcrypto -lpthread -o "$T/sw_bench"
echo "what ours_s peer_s ratio"
taskset -c "${BENCH_CPU:-2}" "$T/sw_bench"
