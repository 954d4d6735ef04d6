#!/bin/bash
# Pair-HMM engines: reuse of shared prefixes and suffixes against a fresh
# read set-up per haplotype (150-base reads, 16 sorted 400-base haplotypes
# differing in a 20-base middle), cells per second per core, allocations in
# steady state and engine memory per thread; then each vector engine against
# the plain engine of its precision and orientation, every column computed;
# then the same on D1 inputs and the front end per D1 region (see the end).
# Prints "what ours_s peer_s ratio" (ratio = ours / peer; reuse should stay
# at or below 0.25; vec_ lines show the vector engine's time over the plain
# one's), then '#' lines with the other figures. Engines the processor lacks
# are left out with a note.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_tmpdir phmm
bench_compile_assembly bench/phmm_bench.cpp "$T/phmm_bench"
echo "what ours_s peer_s ratio"
taskset -c "${BENCH_CPU:-2}" "$T/phmm_bench"
# D1 inputs: every engine on 8, 16 and 32 sorted haplotypes around truth
# sites, then the whole front end per region with the default engines and
# with phmm=frh on one thread, and the default engines on 8 threads in rounds
# with one thread (the 8-thread line's times and efficiency are medians of
# those rounds; the '#' lines show the CPU seconds the 8 threads spent over
# the one thread's, how much of the wall time they had a core, and the same
# CPU ratio against the one thread run beside 7 busy cores, i.e. at the
# clock 8 busy cores get: the second efficiency figure uses that one-thread
# time).
taskset -c "${BENCH_CPU:-2}" "$T/phmm_bench" d1kernel
taskset -c "${BENCH_CPU:-2}" "$T/phmm_bench" d1front 1 >"$T/def1"
phmm=frh taskset -c "${BENCH_CPU:-2}" "$T/phmm_bench" d1front 1 >"$T/frh1"
taskset -c "${BENCH_CPUS:-2-9}" "$T/phmm_bench" d1front 8 >"$T/def8"
grep -h '^#' "$T/def1" "$T/frh1" "$T/def8"
w() { awk -v k="${2:-d1front_wall}" '$1 == k {print $2}' "$1"; }
awk -v a="$(w "$T/def1")" -v b="$(w "$T/frh1")" -v c="$(w "$T/def8")" -v d="$(w "$T/def8" d1front_wall1)" \
    -v e="$(w "$T/def8" d1front_efficiency)" -v f="$(w "$T/def8" d1front_efficiency_loaded)" 'BEGIN {
  printf "d1front_default_vs_frh %.3f %.3f %.2f\n", a, b, a / b
  printf "d1front_t8_vs_t1 %.3f %.3f %.2f (efficiency %.2f; %.2f at the 8-core clock)\n", c, d, c / d, e, f }'
