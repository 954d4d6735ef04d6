#!/bin/bash
# Smith-Waterman engines on haplotype-against-window problems: base-ra and
# base-ar against orig, the vector twins against base-ar (ratio = speed-up)
# on one core (cells per second of all engines as comment lines), and the
# prefix aligner against whole base-ar alignments of the same pairs, and
# sorted batches of 32 candidates against the kept reference (stitched)
# against the same alignments one by one (what stitch=0 runs), then the
# D1 region set per region with and without stitching and the scratch
# memory per thread. Prints "what ours_s peer_s ratio".
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_tmpdir swbench
bench_compile_assembly bench/sw_bench.cpp "$T/sw_bench"
echo "what ours_s peer_s ratio"
taskset -c "${BENCH_CPU:-2}" "$T/sw_bench"
# The D1 region set, 32 candidates per region: stitched against stitch=0.
stitch=0 taskset -c "${BENCH_CPU:-2}" "$T/sw_bench" d1 >"$T/off"
taskset -c "${BENCH_CPU:-2}" "$T/sw_bench" d1 >"$T/on"
grep '^#' "$T/off" "$T/on" | sed 's/^[^:]*://'
off=$(awk '$1 == "sw_d1_total" {print $2}' "$T/off")
on=$(awk '$1 == "sw_d1_total" {print $2}' "$T/on")
awk -v a="$on" -v b="$off" 'BEGIN {printf "sw_d1_stitched_vs_stitch0 %.3f %.3f %.2f\n", a, b, a / b}'
