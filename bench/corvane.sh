#!/usr/bin/env bash
# --algo Corvane in gvcf mode on D1's two read regions (400 kb at ~30x):
# one thread with --assemble_mode 5 against bcftools mpileup -a AD,DP -Ou
# and against the Haplotyper's same run (the shared reference-confidence
# code), then the parallel efficiency from 1 to 8 threads; the CPU time of
# the region assembly (timer "assemble_region", one thread, --assemble_mode 8)
# against the Haplotyper's on the same data.
# Variant calls with the defaults on the same regions: one thread against
# bcftools mpileup | call -mv and against the Haplotyper's calls, peak RSS,
# the parallel efficiency from 1 to 8 threads (also on D2), the "pairhmm"
# timer with the vector engine against the scalar one; then the CPU time of
# the model-apply relay following a growing file; last, the read preparation
# (all cleaning options) against the assembly per region, the regions'
# assembly on 8 threads against 1, and the heap
# allocations of the gvcf run per record, read and base; each region's
# assembly against the Haplotyper's (--assemble_mode 8) on the same regions:
# median, 99th percentile, total and heap peak.
# Usage: bench/corvane.sh
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
bench_tmpdir corvane
REF=$DATA/ref/ref.fa.gz
BAM=$DATA/D1/D1.bam
bgzip -dc "$REF" > "$T/ref.fa"
samtools faidx "$T/ref.fa"
printf 'chr20_10M\t1500000\t1700000\necoli_MG1655\t2000000\t2200000\n' > "$T/regions.bed"

gvcf() {
  "$DRIVER" -t "$2" --traverse_param 50000/1000 --interval "$T/regions.bed" -r "$T/ref.fa" -i "$BAM" \
    --algo "$1" --emit_mode gvcf --assemble_mode 5 "$T/$1.g.vcf.gz"
}
cv() { gvcf Corvane "$1"; }
bcf() { bcftools mpileup -a AD,DP -f "$T/ref.fa" -R "$T/regions.bed" -Ou "$BAM" -o "$T/bcf.bcf"; }
calls() {
  "$DRIVER" -t "$2" --traverse_param 50000/1000 --interval "$T/regions.bed" -r "$T/ref.fa" -i "$BAM" \
    --algo "$1" "$T/calls_$1.vcf.gz"
}
cc() { calls Corvane "$1"; }
bcfcall() {
  bcftools mpileup -f "$T/ref.fa" -R "$T/regions.bed" "$BAM" 2>/dev/null | bcftools call -mv -Oz -o "$T/bcfcall.vcf.gz"
}
export -f gvcf cv bcf calls cc bcfcall
export DRIVER BAM T

bench_header
c1=$(best cv 1)
line gvcf_t1_vs_bcftools_mpileup "$c1" "$(best bcf)"
line gvcf_t1_vs_haplotyper "$c1" "$(best gvcf Haplotyper 1)"
bench_t1_t8 gvcf cv ref.fa ref.fa.fai regions.bed
asm_cpu() {
  "$DRIVER" -t 1 --interval "$T/regions.bed" -r "$T/ref.fa" -i "$BAM" --algo "$1" --assemble_mode 8 \
    "$T/asm_$1.vcf.gz" 2>&1 >/dev/null | awk '$1 == "assemble_region:" { print $4 + $6 }'
}
line assemble_region_cpu_vs_haplotyper "$(asm_cpu Corvane)" "$(asm_cpu Haplotyper)"
export -f asm_cpu
echo "peak_rss_mb assemble_mode_8 corvane $(peak_mb bash -c 'asm_cpu Corvane')" \
  "haplotyper $(peak_mb bash -c 'asm_cpu Haplotyper')"

echo "# load: $(uptime)" >&2
c1=$(best cc 1)
line calls_t1_vs_bcftools_call "$c1" "$(best bcfcall)"
line calls_t1_vs_haplotyper "$c1" "$(best calls Haplotyper 1)"
echo "peak_rss_mb corvane_t1 $(peak_mb bash -c 'cc 1') corvane_t8 $(peak_mb bash -c 'cc 8')" \
  "haplotyper_t1 $(peak_mb bash -c 'calls Haplotyper 1')"
bench_t1_t8 calls cc ref.fa ref.fa.fai regions.bed
# The same on D2 (2 Mb of reads, 50 kb shards): more work per thread than
# D1's 0.4 Mb, so start-up weighs less.
d2() {
  "$DRIVER" -t "$1" --traverse_param 50000/1000 -r "$T/ref.fa" -i "$DATA/D2/D2.bam" --algo Corvane "$T/d2.vcf.gz"
}
export -f d2
export DATA
bench_t1_t8 calls_d2 d2 ref.fa ref.fa.fai
pairhmm() { phmm=$1 cc 1 2>&1 >/dev/null | awk '$1 == "pairhmm:" { print $4 + $6 }'; }
line pairhmm_cpu_vector_vs_scalar "$(pairhmm fhravx)" "$(pairhmm fhr)"
bench_compile_assembly bench/corvane_relay.cpp "$T/relay"
"$T/relay" "$T"
# Read preparation with every cleaning on against the assembly of the same
# region, per D1 region (one thread), its heap allocations once warm and the
# heap peak of the assembly against the Haplotyper's; the times (8 threads
# against 1, each region against the Haplotyper) from a second binary
# without the counting allocator.
bench_compile_assembly bench/corvane_prep_bench.cpp "$T/prep" -Ibench
bench_compile_assembly bench/corvane_prep_bench.cpp "$T/prep_times" -Ibench -DBENCH_HEAP_NO_HOOKS
"$T/prep" "$DATA" 2>/dev/null
"$T/prep_times" "$DATA" 2>/dev/null
# Heap allocations of the gvcf run (one thread) against its reads, bases and
# records: D1, D1 twice over (twice the reads on the same bases, fewer
# blocks) and D1's first stretch alone (half the bases). A fit of the first
# two on records and reads predicts the third: no allocation per base.
gcc -O2 -shared -fPIC -o "$T/malloc_count.so" bench/malloc_count.c
D1X2=$(bench_d1_copies 2)
printf 'chr20_10M\t1500000\t1700000\n' > "$T/half.bed"
allocs() {
  MALLOC_COUNT_OUT="$T/count.txt" LD_PRELOAD="$T/malloc_count.so" "$DRIVER" -t 1 --traverse_param 50000/1000 \
    --interval "$2" -r "$T/ref.fa" -i "$1" --algo Corvane --emit_mode gvcf --assemble_mode 5 "$T/a.g.vcf.gz" \
    2> "$T/a.err" > /dev/null
  echo "$(cat "$T/count.txt") $(awk '$1 == "reads:" { print $2 }' "$T/a.err") $(zcat "$T/a.g.vcf.gz" | grep -vc '^#')"
}
printf 'chr20_10M\t100\t200\n' > "$T/tiny.bed"
read -r c _ _ <<< "$(allocs "$BAM" "$T/tiny.bed")"
read -r y1 r1 n1 <<< "$(allocs "$BAM" "$T/regions.bed")"
read -r y2 r2 n2 <<< "$(allocs "$D1X2" "$T/regions.bed")"
read -r y3 r3 n3 <<< "$(allocs "$BAM" "$T/half.bed")"
awk -v c="$c" -v y1="$y1" -v r1="$r1" -v n1="$n1" -v y2="$y2" -v r2="$r2" -v n2="$n2" -v y3="$y3" -v r3="$r3" \
    -v n3="$n3" 'BEGIN {
  d = n1 * r2 - n2 * r1; a = ((y1 - c) * r2 - (y2 - c) * r1) / d; b = (n1 * (y2 - c) - n2 * (y1 - c)) / d
  printf "gvcf_allocations_per_record %.2f per_read %.3f\n", a, b
  printf "gvcf_allocations_half_bases %d predicted %d ratio %.3f\n", y3, c + a * n3 + b * r3, y3 / (c + a * n3 + b * r3)
}'
