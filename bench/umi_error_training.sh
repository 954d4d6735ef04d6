#!/bin/bash
# Datum-trained UMI error models: one objective evaluation over 100,000
# datums at 8 threads against 1 (goal: at least 6x faster), candidate models
# built without the duplex table against one with it, and a whole fit of the
# default base table on 2,000,000 reads (time, evaluations per cell). No peer
# tool trains these models. Usage: bench/umi_error_training.sh [DATUMS THREADS FIT_READS]
# Prints "what ours_s peer_s ratio"; notes on standard error.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_tmpdir umierrtrain
bench_build qreaddata
cmake --build "$BUILD" -j4 --target qdriver >/dev/null
g++ -O2 -std=c++17 -Ivariant/src -Ivariant/test -Ivariant/test/algo/umi bench/umi_error_training_bench.cpp \
    "$BUILD"/variant/libqdriver.a "$BUILD"/variant/libqreaddata.a "$BUILD"/variant/libqbase.a \
    -llapack -lhts -llmdb -ldeflate -lz -lssl -lcrypto -lpthread -o "$T/bench"
bench_header
echo "# load: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
"$T/bench" "${1:-100000}" "${2:-8}" "${3:-2000000}"
