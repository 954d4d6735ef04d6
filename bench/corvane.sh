#!/usr/bin/env bash
# --algo Corvane in gvcf mode on D1's two read regions (400 kb at ~30x):
# one thread with --assemble_mode 5 against bcftools mpileup -a AD,DP -Ou
# and against the Haplotyper's same run (the shared reference-confidence
# code), then the parallel efficiency from 1 to 8 threads; the CPU time of
# the region assembly (timer "assemble_region", one thread, --assemble_mode 8)
# against the Haplotyper's on the same data.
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
export -f gvcf cv bcf
export DRIVER BAM T

bench_header
c1=$(best cv 1)
line gvcf_t1_vs_bcftools_mpileup "$c1" "$(best bcf)"
line gvcf_t1_vs_haplotyper "$c1" "$(best gvcf Haplotyper 1)"
bench_t1_t8 gvcf cv
asm_cpu() {
  "$DRIVER" -t 1 --interval "$T/regions.bed" -r "$T/ref.fa" -i "$BAM" --algo "$1" --assemble_mode 8 \
    "$T/asm_$1.vcf.gz" 2>&1 >/dev/null | awk '$1 == "assemble_region:" { print $4 + $6 }'
}
line assemble_region_cpu_vs_haplotyper "$(asm_cpu Corvane)" "$(asm_cpu Haplotyper)"
