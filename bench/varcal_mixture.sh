#!/bin/bash
# Recalibration mixtures: one VB-EM iteration (E- and M-step) over 1,000,000
# datums of 6 annotations and 8 components on one thread against its budget
# of 0.5 s; training plus scoring of 4,000,000 datums at the default partsize
# at 8 pool threads against one thread (same output required). Also prints
# the allocations of a warm E-step and scoring pass and the peak resident
# size at 1 and 4 million datums. Prints "what ours_s peer_s ratio".
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_tmpdir varcalmix
bench_build qreaddata
# The mixture's own sources: the stages beside them in the folder need the
# whole stage library.
g++ -O2 -std=c++17 -Ivariant/src bench/varcal_mixture_bench.cpp \
    variant/src/algo/vqsr/{GaussianMixtureModel,MixtureMath,MultivariateGaussian,ComponentKernels}.cpp \
    "$BUILD"/variant/libqbase.a -llapack -lz -lcrypto -ldeflate -lpthread -o "$T/varcal_mixture_bench"
B=$T/varcal_mixture_bench
field() { sed -n "s/.* $1 \([^ ]*\).*/\1/p; s/^$1 \([^ ]*\).*/\1/p" | head -1; }

it=$("$B" iter 1000000 0)
echo "# iter 1M: $it" >&2
it4=$("$B" iter 4000000 0)
echo "# iter 4M: $it4" >&2
one=$("$B" full 4000000 0)
echo "# full 4M, 1 thread: $one" >&2
eight=$("$B" full 4000000 8)
echo "# full 4M, 8 threads: $eight" >&2
[ "$(echo "$one" | field hash)" = "$(echo "$eight" | field hash)" ] || { echo "outputs differ between 1 and 8 threads" >&2; exit 1; }

bench_header
line vbem_iteration_1M_vs_budget "$(echo "$it" | field iteration_s)" 0.5
line vbem_iteration_1M_cpu_vs_budget "$(echo "$it" | field cpu_s)" 0.5
line train_score_4M_8threads_vs_1 "$(echo "$eight" | field full_s)" "$(echo "$one" | field full_s)"
# Total CPU of both runs: the parallel overhead, whatever the machine's load.
line train_score_4M_cpu_8threads_vs_1 "$(echo "$eight" | field cpu_s)" "$(echo "$one" | field cpu_s)"
echo "# allocations: warm E-step $(echo "$it" | field estep_allocs) for 1M datums, warm scoring $(echo "$one" | field score_allocs) for 4M datums"
echo "# peak MiB (datums alone): iteration 1M $(echo "$it" | field peak_mb) ($(echo "$it" | field data_mb)), 4M $(echo "$it4" | field peak_mb) ($(echo "$it4" | field data_mb)); full 4M $(echo "$one" | field peak_mb) ($(echo "$one" | field data_mb))"
