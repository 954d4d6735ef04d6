#!/usr/bin/env bash
# --algo Haplotyper on D1's two read regions (400 kb at ~30x).
# Variant calls: one thread against one bcftools mpileup | call and one
# freebayes process, then 4 and 8 threads against as many peer processes,
# each on an equal slice of the regions; the parallel efficiency from 1 to 8
# threads, peak RSS, CPU seconds per megabase of 30x sequence, and the
# "pairhmm" timer of one run with the vector engine against the scalar one.
# gVCF: one thread with --assemble_mode 5 against bcftools mpileup -a AD,DP
# -Ou, and the parallel efficiency from 1 to 8 threads.
# Then the same parallel efficiencies on D2 (2 Mb of reads at ~32x), where
# start-up weighs less than on D1's 0.4 Mb.
# Usage: bench/haplotyper.sh [d1|d2|all] (default all)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
bench_tmpdir haplotyper
REF=$DATA/ref/ref.fa.gz
BAM=$DATA/D1/D1.bam
bgzip -dc "$REF" > "$T/ref.fa"
samtools faidx "$T/ref.fa"
REGIONS=("chr20_10M 1500000 1700000" "ecoli_MG1655 2000000 2200000")
printf '%s\t%s\t%s\n' ${REGIONS[0]} ${REGIONS[1]} > "$T/regions.bed"
for n in 1 4 8; do bench_region_slices "$n" "${REGIONS[@]}"; done

calls() {
  "$DRIVER" -t "$1" --traverse_param 50000/1000 --interval "$T/regions.bed" -r "$T/ref.fa" -i "$BAM" \
    --algo Haplotyper "$T/calls.vcf.gz"
}
hc() {
  "$DRIVER" -t "$1" --traverse_param 50000/1000 --interval "$T/regions.bed" -r "$T/ref.fa" -i "$BAM" \
    --algo Haplotyper --emit_mode gvcf --assemble_mode 5 "$T/ours.g.vcf.gz"
}
bcf() { bcftools mpileup -a AD,DP -f "$T/ref.fa" -R "$T/regions.bed" -Ou "$BAM" -o "$T/bcf.bcf"; }
# D2's read regions: chr20_34M:100,001-1,600,000 and ecoli_MG1655:3,000,001-3,500,000.
printf 'chr20_34M\t100000\t1600000\necoli_MG1655\t3000000\t3500000\n' > "$T/regions_d2.bed"
d2() {
  "$DRIVER" -t "$1" --traverse_param 50000/1000 --interval "$T/regions_d2.bed" -r "$T/ref.fa" \
    -i "$DATA/D2/D2.bam" --algo Haplotyper ${2:+--emit_mode gvcf --assemble_mode 5} "$T/d2.vcf.gz"
}
d2_gvcf() { d2 "$1" gvcf; }
export -f calls hc bcf bench_bcftools_call bench_freebayes d2 d2_gvcf
export DRIVER BAM T DATA

bench_header
if [ "${1:-all}" = d2 ]; then
  echo "# load: $(uptime)" >&2
  bench_t1_t8 calls_d2 d2 ref.fa ref.fa.fai regions_d2.bed
  /usr/bin/time -f '%U %S' -o "$T/cpu" bash -c 'd2 8' > /dev/null 2>&1
  awk '{ printf "# calls_d2 cpu_s_per_mb_30x %.1f (goal 70; 2 Mb at ~32x)\n", ($1 + $2) / 2.0 * 30 / 32 }' "$T/cpu" >&2
  bench_t1_t8 gvcf_d2 d2_gvcf ref.fa ref.fa.fai regions_d2.bed
  exit 0
fi
read -r t1 t8 < <(best_alternating calls 1 8)
t4=$(best calls 4)
for n in 1 4 8; do
  eval "o=\$t$n"
  line "calls_t${n}_vs_bcftools_call" "$o" "$(best bench_bcftools_call "$n")"
  line "calls_t${n}_vs_freebayes" "$o" "$(best bench_freebayes "$n")"
done
awk -v a="$t1" -v b="$t8" 'BEGIN { printf "calls_efficiency_1_to_8 %.3f %.3f %.2f\n", b, a / 8, a / (8 * b) }'
bench_ceiling calls "$t1" "$t8" calls ref.fa ref.fa.fai regions.bed
echo "peak_rss_mb t1 $(peak_mb bash -c 'calls 1') t8 $(peak_mb bash -c 'calls 8')"
# CPU seconds (user + system) of a run at 8 threads per megabase of the
# 0.4 Mb of ~30x sequence.
/usr/bin/time -f '%U %S' -o "$T/cpu" bash -c 'calls 8' > /dev/null 2>&1
awk '{ printf "# calls cpu_s_per_mb_30x %.1f (goal 70)\n", ($1 + $2) / 0.4 }' "$T/cpu" >&2
# The pair HMM's share at one thread: vector engine against the scalar one
# of the same layout.
pairhmm() { phmm=$1 calls 1 2>&1 >/dev/null | awk '$1 == "pairhmm:" { print $4 + $6 }'; }
line pairhmm_cpu_vector_vs_scalar "$(pairhmm fhravx)" "$(pairhmm fhr)"

line gvcf_t1_vs_bcftools_mpileup "$(best hc 1)" "$(best bcf)"
bench_t1_t8 gvcf hc ref.fa ref.fa.fai regions.bed
[ "${1:-all}" = d1 ] && exit 0
echo "# load: $(uptime)" >&2
bench_t1_t8 calls_d2 d2 ref.fa ref.fa.fai regions_d2.bed
bench_t1_t8 gvcf_d2 d2_gvcf ref.fa ref.fa.fai regions_d2.bed
