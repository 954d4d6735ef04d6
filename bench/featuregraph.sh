#!/bin/bash
# The feature-graph assembler (library call) on the D1 region set. Prints
# "what ours_s peer_s ratio" lines: the deepest region's reads repeated to
# about 10,000x against 1,000x (at most 12: linear growth), the feature
# graph against the read-threading assembler on the 1,000x region, soft-clip
# extension on against off over all D1 regions (at most 2); then '#' lines
# with the depths and the allocation counts of collectLocusFeatures and
# buildScaffolds at both depths (equal when nothing is allocated per read).
# BENCH_CPUS: the cores to run on (default 0-7).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_tmpdir featuregraph
bench_compile_assembly bench/featuregraph_bench.cpp "$T/featuregraph_bench"
echo "what ours_s peer_s ratio"
taskset -c "${BENCH_CPUS:-0-7}" "$T/featuregraph_bench"
