#!/bin/bash
# The read-threading assembler on the D1 region set (300-base window around
# each truth site, clips from D1.bam, k 10 and 25, prune factor 2). Prints
# "what ours_s peer_s ratio" lines: the one-thread assembly total against the
# pair-HMM scoring of the same clips against the candidates (default engine;
# target ratio at most 1), the set on 6 and 8 threads against 1 (parallel
# efficiency 1 -> 8 at least 0.8 on 8 free cores), and evaluateHaps at
# 128 x 5,000 and 19,000 x 5,000 haplotypes x read sequences against a
# 10-second limit; then '#' lines with per-region medians, 99th percentiles,
# heap peaks and the evaluateHaps heap peaks (limit 200 MB).
# BENCH_CPUS: the cores to run on (default 0-7).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_tmpdir assembler
bench_compile_assembly bench/assembler_bench.cpp "$T/assembler_bench"
# The thread timings run in a second binary without the counting allocator.
bench_compile_assembly bench/assembler_bench.cpp "$T/assembler_scaling" -DBENCH_HEAP_NO_HOOKS
echo "what ours_s peer_s ratio"
taskset -c "${BENCH_CPUS:-0-7}" "$T/assembler_bench"
taskset -c "${BENCH_CPUS:-0-7}" "$T/assembler_scaling"
