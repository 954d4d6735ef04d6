#!/usr/bin/env bash
# DS1's tumour mixed with reads of a second person, for the contamination
# tests. Fixed seeds throughout, so a rerun makes the same files.
#   make_contamination_mixtures.sh OUTDIR SHARED_DATA [INDEX]
# INDEX: a folder holding bwa's index of the shared reference (ref.fa.amb
# ...), made here when not given.
# Writes to OUTDIR: ref.fa (+ .fai), pop.vcf.gz (D1's truth SNPs and 2,500
# sites drawn in DS1's confident regions, AF 0.02 to 0.19), person.vcf.gz
# (the second person's genotypes drawn from those frequencies), person.bam
# (2x150 pairs at ~30x of that person's two haplotypes, aligned with bwa
# mem under the tumour's read group) and mix_<c>.bam for read fractions c =
# 0.01, 0.02, 0.05, 0.1 of DS1's tumour.
set -euo pipefail
out=$1
data=$2
index=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
cd "$out"
bgzip -dc "$data/ref/ref.fa.gz" > ref.fa
samtools faidx ref.fa
python3 "$here/make_population_vcf.py" ref.fa "$data/DS1/confident.bed" "$data/D1/truth.vcf.gz" 2500 7 0.02 0.19 pop.vcf
bgzip -f pop.vcf
tabix -f -p vcf pop.vcf.gz

python3 - <<'PY'
import gzip, random
rng = random.Random(13)
with gzip.open("pop.vcf.gz", "rt") as f, open("person.vcf", "w") as out:
    for line in f:
        if line.startswith("##"):
            out.write(line)
            continue
        if line.startswith("#"):
            out.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
            out.write(line.rstrip("\n") + "\tFORMAT\tC\n")
            continue
        col = line.rstrip("\n").split("\t")
        af = float(col[7].split("AF=")[1].split(";")[0])
        a, b = int(rng.random() < af), int(rng.random() < af)
        if a or b:
            out.write("\t".join(col) + "\tGT\t%d|%d\n" % (a, b))
PY
bgzip -f person.vcf
tabix -f -p vcf person.vcf.gz

regions=$(awk '{printf "%s:%d-%d ", $1, $2 + 1, $3}' "$data/DS1/confident.bed")
haplotype() {  # h: art_illumina pairs of that haplotype into reads<h>.{1,2}.fq
  local h=$1
  bcftools consensus -H "$h" -f ref.fa person.vcf.gz 2>/dev/null > "full$h.fa"
  samtools faidx "full$h.fa"
  # shellcheck disable=SC2086
  samtools faidx "full$h.fa" $regions > "hap$h.fa"
  art_illumina -ss HSXt -i "hap$h.fa" -p -l 150 -f 15 -m 400 -s 50 -rs $((100 + h)) -na -q -o "reads$h." > /dev/null
  rm -f "full$h.fa" "full$h.fa.fai"
}
# The index and the two haplotypes' reads side by side.
if [ -n "$index" ]; then
  for x in amb ann bwt pac sa; do ln -s "$index/ref.fa.$x" "ref.fa.$x"; done
  indexing=
else
  bwa index ref.fa 2> /dev/null &
  indexing=$!
fi
haplotype 1 &
hap1=$!
haplotype 2
wait "$hap1"
cat reads1.1.fq reads2.1.fq > r1.fq
cat reads1.2.fq reads2.2.fq > r2.fq
[ -z "$indexing" ] || wait "$indexing"
rg=$(samtools view -H "$data/DS1/tumor.bam" | grep '^@RG' | head -1 | sed 's/\t/\\t/g')
bwa mem -t 4 -R "$rg" ref.fa r1.fq r2.fq 2> /dev/null | samtools sort -o person.bam -
samtools index person.bam
rm -f reads*.fq r1.fq r2.fq ref.fa.amb ref.fa.ann ref.fa.bwt ref.fa.pac ref.fa.sa

nt=$(samtools view -c -F 0x900 "$data/DS1/tumor.bam")
np=$(samtools view -c -F 0x900 person.bam)
mix() {  # c: a fraction c of the mixture's reads from the second person
  local c=$1 s
  s=$(awk -v c="$c" -v t="$nt" -v p="$np" 'BEGIN { printf "%.6f", 7 + c * t / ((1 - c) * p) }')
  samtools view -b -s "$s" -o "sub_$c.bam" person.bam
  samtools merge -f -c -o "mix_$c.bam" "$data/DS1/tumor.bam" "sub_$c.bam"
  samtools index "mix_$c.bam"
  rm -f "sub_$c.bam"
}
# Two at a time.
for pair in "0.01 0.02" "0.05 0.1"; do
  set -- $pair
  mix "$1" &
  first=$!
  mix "$2"
  wait "$first"
done
