#!/usr/bin/env bash
# markDuplicates through the harness (decode and marking, one thread, no
# output) over the 30x bench BAM against the marking step alone of
# `samtools markdup -@1 -u` on the same reads prepared by samtools fixmate -m
# and sort (preparation not timed). The harness streams each contig in the
# Dedup stage's steps and windows (first line; each read is in about 2.2
# windows of 1000-base steps), in 10 kb windows as `--step_size 10000` makes
# them (second line), and marks each contig as one window (third line, which
# holds a whole contig's reads in memory).
# Usage: bench/markdup.sh
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
bench_build qreaddata
IN=$(bench_bam)
bench_tmpdir markdup
echo "# input $IN: $(stat -c %s "$IN") bytes; machine shared with other jobs" >&2
g++ -O2 -std=c++17 -Ivariant/src bench/markdup_bench.cpp "$BUILD"/variant/libqdriver.a "$BUILD"/variant/libqreaddata.a \
  "$BUILD"/variant/libqbase.a -lhts -llmdb -llapack -lblas -ldeflate -lz -lssl -lcrypto -lpthread -o "$T/markdup_bench"
"$DRIVER" -t 8 -i "$IN" --algo LocusCollector "$T/score.txt.gz" 2>/dev/null
samtools sort -n -@8 -o "$T/byname.bam" "$IN" 2>/dev/null
samtools fixmate -m -@8 "$T/byname.bam" "$T/fixed.bam"
samtools sort -@8 -o "$T/prepared.bam" "$T/fixed.bam" 2>/dev/null

ours() { "$T/markdup_bench" "$IN" "$T/score.txt.gz" step; }
ours_10k() { "$T/markdup_bench" "$IN" "$T/score.txt.gz" step=10000; }
ours_contig() { "$T/markdup_bench" "$IN" "$T/score.txt.gz" contig; }
peer() { samtools markdup -@1 -u "$T/prepared.bam" /dev/null; }

bench_header
p=$(best peer)
line markdup_harness_t1_vs_samtools_markdup "$(best ours)" "$p"
line markdup_harness_10kb_windows_t1_vs_samtools_markdup "$(best ours_10k)" "$p"
line markdup_harness_contig_windows_t1_vs_samtools_markdup "$(best ours_contig)" "$p"
echo "# duplicates (step, 10 kb, contig): $(ours | awk '{ print $2 }'), $(ours_10k | awk '{ print $2 }')," \
  "$(ours_contig | awk '{ print $2 }')" >&2
# Counting allocator: allocations inside markDuplicates per read (windows of
# growing size still grow the reused lists).
echo "# markDuplicates allocations per read, seconds marking (step): $(ours | awk '{ print $3 ", " $4 }')" >&2
echo "# seconds marking (10 kb, contig): $(ours_10k | awk '{ print $4 }'), $(ours_contig | awk '{ print $4 }')" >&2
