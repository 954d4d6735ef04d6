#!/bin/bash
# Pair-HMM plain engines: reuse of shared prefixes and suffixes against a
# fresh read set-up per haplotype (150-base reads, 16 sorted 400-base
# haplotypes differing in a 20-base middle), cells per second per core,
# allocations in steady state and engine memory per thread.
# Prints "what ours_s peer_s ratio" (ratio = ours / peer; reuse should stay
# at or below 0.25), then '#' lines with the other figures.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_tmpdir phmm
bench_build qreaddata
g++ -O2 -std=c++17 -Ivariant/src bench/phmm_bench.cpp variant/src/algo/vcall/{EngineHR,EngineRH,HaploModel,IndelModel,IndelQualCalTable,IndelQualModel,PairHMM,PairHMMEngine,PairHMMModel,TumorNormalModel}.cpp \
    "$BUILD"/variant/libqreaddata.a "$BUILD"/variant/libqbase.a \
    -lhts -llmdb -ldeflate -lz -lcrypto -lpthread -o "$T/phmm_bench"
echo "what ours_s peer_s ratio"
"$T/phmm_bench"
