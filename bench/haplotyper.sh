#!/usr/bin/env bash
# --algo Haplotyper --emit_mode gvcf on D1's two read regions: one thread
# with --assemble_mode 5 against bcftools mpileup -a AD,DP -Ou on the same
# regions, then the parallel efficiency from 1 to 8 threads on shards of
# 50,000 bases.
# Usage: bench/haplotyper.sh
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
bench_tmpdir haplotyper
REF=$DATA/ref/ref.fa.gz
BAM=$DATA/D1/D1.bam
bgzip -dc "$REF" > "$T/ref.fa"
samtools faidx "$T/ref.fa"
printf 'chr20_10M\t1500000\t1700000\necoli_MG1655\t2000000\t2200000\n' > "$T/regions.bed"
hc() {
  "$DRIVER" -t "$1" --traverse_param 50000/1000 --interval "$T/regions.bed" -r "$T/ref.fa" -i "$BAM" \
    --algo Haplotyper --emit_mode gvcf --assemble_mode 5 "$T/ours.g.vcf.gz"
}
bcf() { bcftools mpileup -a AD,DP -f "$T/ref.fa" -R "$T/regions.bed" -Ou "$BAM" -o "$T/bcf.bcf"; }
export -f hc bcf
export DRIVER BAM T

bench_header
line gvcf_t1_vs_bcftools_mpileup "$(best hc 1)" "$(best bcf)"
bench_t1_t8 gvcf hc
