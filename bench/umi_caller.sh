#!/bin/bash
# UMI consensus caller: every family of a 2,000x fixture at 1 thread against
# samtools consensus -m simple -a over the same reads (CPU seconds, best of
# 3: the machine is shared), at 8 threads against 1 (wall), single-read
# groups per second, likelihood rows against a scalar loop; heap calls per
# family once warm on standard error.
# Prints "what ours_s peer_s ratio"; notes on standard error.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_tmpdir umicaller
bench_build qreaddata qdriver
g++ -O2 -std=c++17 -Ivariant/src bench/umi_caller_bench.cpp \
    "$BUILD"/variant/libqdriver.a "$BUILD"/variant/libqreaddata.a "$BUILD"/variant/libqbase.a \
    -lhts -llmdb -llapack -lblas -ldeflate -lz -lssl -lcrypto -lpthread -o "$T/umi_caller_bench"
"$T/umi_caller_bench" write "$T"
samtools sort -@1 -o "$T/fam.bam" "$T/fam.sam" 2>/dev/null
samtools index "$T/fam.bam"
bench_header
peer=$(for _ in 1 2 3; do
  /usr/bin/time -f "%U %S" -o "$T/time" samtools consensus -m simple -a "$T/fam.bam" > /dev/null
  cat "$T/time"
done | awk '{ t = $1 + $2; if (NR == 1 || t < b) b = t } END { printf "%.3f\n", b }')
"$T/umi_caller_bench" "$peer"
