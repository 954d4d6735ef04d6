#!/usr/bin/env bash
# --algo Genotyper --var_type both on D1's two read regions against
# bcftools mpileup | call and freebayes: one thread against one peer
# process, then 4 and 8 threads against as many peer processes, each on an
# equal slice of the regions. Peak RSS of our runs, the lookup build time
# and the vector against scalar accumulation of the pileup.
# Usage: bench/genotyper.sh
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
bench_build qreaddata
bench_tmpdir genotyper
REF=$DATA/ref/ref.fa.gz
BAM=$DATA/D1/D1.bam
bgzip -dc "$REF" > "$T/ref.fa"
samtools faidx "$T/ref.fa"
REGIONS=("chr20_10M 1500000 1700000" "ecoli_MG1655 2000000 2200000")
printf '%s\t%s\t%s\n' ${REGIONS[0]} ${REGIONS[1]} > "$T/regions.bed"

ours() { "$DRIVER" -t "$1" --traverse_param 50000/1000 --interval "$T/regions.bed" -r "$REF" -i "$BAM" --algo Genotyper --var_type both "$T/ours.vcf.gz"; }
bcf() { bench_bcftools_call "$1"; }
fb() { bench_freebayes "$1"; }
export -f ours bcf fb bench_bcftools_call bench_freebayes
export DRIVER REF BAM T
for n in 1 4 8; do bench_region_slices "$n" "${REGIONS[@]}"; done

bench_header
for n in 1 4 8; do
  o=$(best bash -c "ours $n")
  line "both_t${n}_vs_bcftools" "$o" "$(best bash -c "bcf $n")"
  line "both_t${n}_vs_freebayes" "$o" "$(best bash -c "fb $n")"
done
echo "peak_rss_mb t1 $(peak_mb bash -c 'ours 1') t8 $(peak_mb bash -c 'ours 8')"
"$DRIVER" -t 1 --interval "$T/regions.bed" -r "$REF" -i "$BAM" --algo Genotyper "$T/t.vcf.gz" 2>&1 |
  grep -E '^init_lookup' || true
g++ -O2 -std=c++17 -Ivariant/src bench/genotyper_bench.cpp "$BUILD"/variant/libqdriver.a \
    "$BUILD"/variant/libqreaddata.a "$BUILD"/variant/libqbase.a \
    -lhts -llmdb -llapack -lblas -ldeflate -lz -lssl -lcrypto -lpthread -o "$T/genotyper_bench"
"$T/genotyper_bench" 1000 30
