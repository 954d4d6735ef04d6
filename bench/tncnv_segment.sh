#!/usr/bin/env bash
# SNP segmentation of a tumour's het sites with its parameter fits, on
# 50,000 simulated sites: the count terms of each site computed once (and
# each distinct count pair evaluated once per likelihood) against the same
# code recomputing them in every evaluation. Both arms must give the same
# breakpoints, parameters and minor fractions. Also one estimateParameters
# alone (the part the count terms speed up; the segmentation passes are the
# same work in both arms), and the peak heap per site at three sizes.
# Prints "what ours_s peer_s ratio".
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_tmpdir tncnvseg
bench_build qreaddata
cmake --build "$BUILD" -j4 --target qdriver >/dev/null
g++ -O2 -std=c++17 -Ivariant/src -Ibench bench/tncnv_segment_bench.cpp \
    "$BUILD"/variant/libqdriver.a "$BUILD"/variant/libqreaddata.a "$BUILD"/variant/libqbase.a \
    -lhts -llmdb -llapack -lblas -ldeflate -lz -lssl -lcrypto -lpthread -o "$T/tncnv_seg"
B=$T/tncnv_seg
field() { echo "$1" | sed -n "s/.*\b$2 \([^ ]*\).*/\1/p"; }

echo "# load: $(uptime)"
cached=$("$B" 50000 1)
plain=$("$B" 50000 0)
echo "# cached:     $cached"
echo "# recomputed: $plain"
if [ "$(field "$cached" digest)" != "$(field "$plain" digest)" ]; then
  echo "the two arms differ" >&2
  exit 1
fi
pc=$("$B" 50000 1 parts)
pp=$("$B" 50000 0 parts)
echo "# parts cached:     $pc"
echo "# parts recomputed: $pp"
[ "$(field "$pc" digest)" = "$(field "$pp" digest)" ] || { echo "the two arms differ (parts)" >&2; exit 1; }

bench_header
line snp_segmentation_50k_cached_vs_recomputed "$(field "$cached" seconds)" "$(field "$plain" seconds)"
line estimate_parameters_50k_cached_vs_recomputed "$(field "$pc" fits_s)" "$(field "$pp" fits_s)"
for n in 12500 25000 50000; do
  r=$("$B" $n 1)
  echo "# sites $n: peak heap $(field "$r" peak_heap_bytes) bytes, $(( $(field "$r" peak_heap_bytes) / n )) per site"
done
echo "# load after: $(uptime)"
