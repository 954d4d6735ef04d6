#!/bin/bash
# The indel-informativeness test of the haplotype caller's gVCF reference
# confidence: the vector (AVX2) engine against the scalar one on 150-base
# reads (bench/indel_informative_bench.cpp). Prints "what ours_s peer_s
# ratio" (ours = vector; the goal is a ratio at or below 0.33), then '#'
# lines with calls per second, allocations in steady state (goal 0) and
# whether both engines agreed.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_tmpdir indel_informative
g++ -O2 -std=c++17 -Ivariant/src bench/indel_informative_bench.cpp variant/src/algo/vcall/IndelInformative.cpp \
    -o "$T/indel_informative_bench"
bench_header
"$T/indel_informative_bench"
echo "# load: $(uptime | sed 's/.*load average: //')" >&2
