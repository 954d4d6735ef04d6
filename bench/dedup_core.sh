#!/bin/bash
# Duplicate-marking core: parallelSort of 5,000,000 pair keys against one
# std::sort, the blocked duplicate score against the plain loop on 150-base
# reads, and tolerance grouping of 1,000,000 read ends on 1,000 positions
# against one sort of the same records. Prints "what ours_s peer_s ratio".
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_tmpdir dedupcore
bench_build qreaddata
g++ -O2 -std=c++17 -Ivariant/src bench/dedup_core_bench.cpp \
    variant/src/algo/dedup/DedupImpl.cpp variant/src/algo/dedup/ToleranceGrouping.cpp \
    variant/src/algo/dedup/UmiGroupUtil.cpp \
    "$BUILD"/variant/libqreaddata.a "$BUILD"/variant/libqbase.a \
    -ldeflate -lz -lcrypto -lpthread -o "$T/dedup_core_bench"
echo "what ours_s peer_s ratio"
"$T/dedup_core_bench"
