#!/usr/bin/env bash
# The allele-count model, Fisher's test and the per-site genotype fill.
# No peer tool computes these, so the "peer" column is our own reference
# point: the model at 1,000 samples, Fisher's test on a 400-read table.
# Prints "what ours_s peer_s ratio" lines; the model lines are seconds per
# million sample-sites, Fisher's seconds per 100,000 tables. The common ALT
# at 100,000 samples is quadratic (every count up to ~n is walked) and takes
# minutes: set FULL=1 to include it.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_tmpdir annotation_bench
bench_build qreaddata
cmake --build "$BUILD" -j4 --target qdriver >/dev/null
g++ -O2 -std=c++17 -Ivariant/src bench/annotation_bench.cpp "$BUILD"/variant/libqdriver.a \
    "$BUILD"/variant/libqreaddata.a "$BUILD"/variant/libqbase.a -ldeflate -lz -lcrypto -lpthread \
    -o "$T/annotation_bench"

common_sizes="10 1000 10000"
[ "${FULL:-0}" = 1 ] && common_sizes="$common_sizes 100000"
"$T/annotation_bench" model rare 10 1000 100000 > "$T/rare.txt"
"$T/annotation_bench" model common $common_sizes > "$T/common.txt"
for kind in rare common; do
  base=$(awk '$2 == 1000 { print $3 }' "$T/$kind.txt")
  while read -r k n per rate; do
    echo "# acmodel_${k}_${n}_samples: ${rate} sample-sites/s/core"
    line "acmodel_${k}_${n}_samples_per_1M_sample_sites" "$per" "$base"
  done < "$T/$kind.txt"
done

read -r small big < <("$T/annotation_bench" fisher)
line "fisher_target200_100000_reads_vs_400_reads_per_100k_tables" "$big" "$small"
echo "# fisher: $(awk -v s="$small" 'BEGIN { printf "%.0f", 1e5 / s }') tables/s/core at 400 reads"

read -r perSite perRead secs < <("$T/annotation_bench" alloc)
echo "# genotype fill + annotation, 60 reads, 2 samples: $perSite allocations per site, $perRead per read"
line "genotype_fill_annotate_per_100k_sites" "$secs" "$secs"
