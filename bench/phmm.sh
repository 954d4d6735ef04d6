#!/bin/bash
# Pair-HMM engines: reuse of shared prefixes and suffixes against a fresh
# read set-up per haplotype (150-base reads, 16 sorted 400-base haplotypes
# differing in a 20-base middle), cells per second per core, allocations in
# steady state and engine memory per thread; then each vector engine against
# the plain engine of its precision and orientation, every column computed.
# Prints "what ours_s peer_s ratio" (ratio = ours / peer; reuse should stay
# at or below 0.25; vec_ lines show the vector engine's time over the plain
# one's), then '#' lines with the other figures. Engines the processor lacks
# are left out with a note.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_tmpdir phmm
bench_build qreaddata
# The vector engines' loops get their instruction set alone, as in the build.
for f in EngineRHSSE EngineHRSSE; do g++ -O2 -std=c++17 -msse4.1 -Ivariant/src -c variant/src/algo/vcall/$f.cpp -o "$T/$f.o"; done
for f in EngineRHAVX EngineHRAVX; do g++ -O2 -std=c++17 -mavx -Ivariant/src -c variant/src/algo/vcall/$f.cpp -o "$T/$f.o"; done
g++ -O2 -std=c++17 -Ivariant/src bench/phmm_bench.cpp variant/src/algo/vcall/{EngineHR,EngineRH,EngineVectorSetup,HaploModel,IndelModel,IndelQualCalTable,IndelQualModel,PairHMM,PairHMMEngine,PairHMMModel,PhmmCpu,TumorNormalModel}.cpp \
    "$T"/Engine{RH,HR}{SSE,AVX}.o \
    "$BUILD"/variant/libqreaddata.a "$BUILD"/variant/libqbase.a \
    -lhts -llmdb -ldeflate -lz -lssl -lcrypto -lpthread -o "$T/phmm_bench"
echo "what ours_s peer_s ratio"
"$T/phmm_bench"
