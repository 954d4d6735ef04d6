#!/bin/bash
# UMI consensus frame: column counting, consensus operations and the base and
# indel observations of every family of a 2,000x fixture, against samtools
# depth -a over the same reads at 1 thread (both in CPU seconds, best of 3:
# the machine is shared); heap calls once warm; model row products against a
# scalar loop.
# Prints "what ours_s peer_s ratio"; notes on standard error.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_tmpdir umicolumns
bench_build qreaddata qdriver
g++ -O2 -std=c++17 -Ivariant/src bench/umi_columns_bench.cpp \
    "$BUILD"/variant/libqdriver.a "$BUILD"/variant/libqreaddata.a "$BUILD"/variant/libqbase.a \
    -lhts -llmdb -llapack -lblas -ldeflate -lz -lssl -lcrypto -lpthread -o "$T/umi_columns_bench"
"$T/umi_columns_bench" write "$T"
samtools sort -@1 -o "$T/fam.bam" "$T/fam.sam" 2>/dev/null
samtools index "$T/fam.bam"
bench_header
peer=$(for _ in 1 2 3; do
  /usr/bin/time -f "%U %S" -o "$T/time" samtools depth -a "$T/fam.bam" > /dev/null
  cat "$T/time"
done | awk '{ t = $1 + $2; if (NR == 1 || t < b) b = t } END { printf "%.3f\n", b }')
"$T/umi_columns_bench" "$peer"
