#!/bin/bash
# UMI error models: building one duplex-capable base model (4,198,400
# doubles) against a reference that takes every term of the sums with its own
# power; applyObs on groups of 8 reads against an element-by-element loop;
# heap calls of the branch-tree group likelihood after warm-up; load time and
# peak RSS of the four model files of a pass-2 header.
# Prints "what ours_s peer_s ratio"; notes on standard error.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_tmpdir umimodel
bench_build qreaddata
g++ -O2 -std=c++17 -Ivariant/src bench/umi_model_bench.cpp \
    variant/src/algo/umi/UmiModel.cpp variant/src/algo/umi/UmiErrorModel.cpp \
    variant/src/algo/umi/UmiBranchTreeModel.cpp variant/src/algo/umi/UmiParam.cpp \
    "$BUILD"/variant/libqreaddata.a "$BUILD"/variant/libqbase.a \
    -ldeflate -lz -lssl -lcrypto -lpthread -o "$T/umi_model_bench"
bench_header
"$T/umi_model_bench"
"$T/umi_model_bench" write "$T"
ls -l "$T"/consensus_mod_* | awk '{ printf "# %s %d bytes\n", $NF, $5 }' >&2
"$T/umi_model_bench" load "$T"
echo "# peak RSS of the load run: $(peak_mb "$T/umi_model_bench" load "$T") MiB" >&2
