#!/usr/bin/env bash
# ContaminationAssessment on DS1's tumour with 5% of a second person's reads
# (the contamination tests' fixture): 1 thread against bcftools mpileup over
# the same sites, 8 threads against 1 (parallel efficiency = t1 / (8 t8)),
# with the default shards and with 50 kb shards (the reads lie in two 200 kb
# regions, which default shards give to two threads at most); then READGROUP
# against META with the reads spread over 16 read groups, time and peak
# memory.
# Usage: bench/contamination_assessment.sh
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
bench_tmpdir contassess
MIX=$BENCH_DIR/contam_mix
if [ ! -s "$MIX/.done" ]; then
  rm -rf "$MIX"
  mkdir -p "$MIX"
  variant/test/algo/onco/make_contamination_mixtures.sh "$MIX" "$DATA" >&2
  echo done > "$MIX/.done"
fi
REF=$MIX/ref.fa
BAM=$MIX/mix_0.05.bam
POP=$MIX/pop_ceu.vcf.gz
GT=$MIX/normal_calls.vcf.gz
RG16=$MIX/mix_0.05_rg16.bam
if [ ! -s "$POP.tbi" ]; then
  { bcftools view -h "$MIX/pop.vcf.gz" |
      sed '/^#CHROM/i ##INFO=<ID=CEU,Number=1,Type=String,Description="Allele frequencies">'
    bcftools query -f '%CHROM\t%POS\t%ID\t%REF\t%ALT\t%QUAL\t%FILTER\t%INFO/AF\n' "$MIX/pop.vcf.gz" |
      awk 'BEGIN { OFS = "\t" } { $8 = "CEU={" $4 "=" 1 - $8 "," $5 "=" $8 "}"; print }'
  } | bgzip > "$POP"
  tabix -f -p vcf "$POP"
fi
if [ ! -s "$GT.tbi" ]; then
  bcftools mpileup -f "$REF" "$DATA/DS1/normal.bam" 2>/dev/null | bcftools call -mv -Oz -o "$GT" 2>/dev/null
  tabix -f -p vcf "$GT"
fi
if [ ! -s "$RG16.bai" ]; then
  # Each pair to one of 16 groups by a checksum of its name.
  samtools view -h "$BAM" | python3 -c '
import sys, zlib
for line in sys.stdin:
    if line.startswith("@RG"):
        for g in range(16):
            sys.stdout.write("@RG\tID:g%d\tSM:DS1_TUMOR\tLB:lib\n" % g)
        continue
    if line.startswith("@"):
        sys.stdout.write(line)
        continue
    f = line.rstrip("\n").split("\t")
    g = zlib.crc32(f[0].encode()) % 16
    f = [x for x in f if not x.startswith("RG:Z:")] + ["RG:Z:g%d" % g]
    sys.stdout.write("\t".join(f) + "\n")
' | samtools view -b -o "$RG16" -
  samtools index "$RG16"
fi
echo "# $BAM, $(zcat "$POP" | grep -vc '^#') population sites; machine shared with other jobs" >&2

cmd() {  # cmd threads bam type [driver options]: the driver command line
  echo "$DRIVER" -t "$1" "${@:4}" -r "$REF" -i "$2" --algo ContaminationAssessment --pop_vcf "$POP" \
    --genotype_vcf "$GT" --type "$3" "$T/cont_$1_$3.txt"
}
ours() {
  # shellcheck disable=SC2046
  $(cmd "$@")
}
peer() { bcftools mpileup -B -x -Q 20 -q 20 -a AD -T "$POP" -f "$REF" "$BAM" > /dev/null 2>&1; }

bench_header
meta() { ours "$1" "$BAM" META "${@:2}"; }
read -r t1 t8 < <(best_alternating meta 1 8)
line contamination_assessment_t1_vs_bcftools_mpileup "$t1" "$(best peer)"
line contamination_assessment_t8_vs_t1 "$t8" "$t1"
awk -v a="$t1" -v b="$t8" 'BEGIN { printf "# parallel efficiency 1 to 8 threads: %.2f\n", a / (8 * b) }' >&2
bench_ceiling contamination_assessment "$t1" "$t8" meta
cmp "$T/cont_1_META.txt" "$T/cont_8_META.txt" >/dev/null || echo "# warning: 1 and 8 threads differ" >&2
meta50() { meta "$1" --traverse_param 50000/1000; }
read -r s1 s8 < <(best_alternating meta50 1 8)
line contamination_assessment_50kb_shards_t8_vs_t1 "$s8" "$s1"
awk -v a="$s1" -v b="$s8" 'BEGIN { printf "# parallel efficiency 1 to 8 threads, 50 kb shards: %.2f\n", a / (8 * b) }' >&2
bench_ceiling contamination_assessment_50kb "$s1" "$s8" meta50

meta=$(best ours 1 "$RG16" META)
rg=$(best ours 1 "$RG16" READGROUP)
line contamination_assessment_16rg_readgroup_vs_meta "$rg" "$meta"
# shellcheck disable=SC2046
mem_meta=$(peak_mb $(cmd 1 "$RG16" META))
# shellcheck disable=SC2046
mem_rg=$(peak_mb $(cmd 1 "$RG16" READGROUP))
awk -v a="$mem_rg" -v b="$mem_meta" \
  'BEGIN { printf "contamination_assessment_16rg_readgroup_vs_meta_peak_mb %d %d %.2f\n", a, b, a / b }'
