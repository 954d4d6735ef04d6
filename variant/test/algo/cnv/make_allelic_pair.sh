#!/usr/bin/env bash
# A tumour-normal pair and a panel of twelve normals from D1's truth
# haplotypes for the allelic copy-number tests: art_illumina 2x150 pairs at
# 15x per copy, aligned with bwa mem.
#   make_allelic_pair.sh OUTDIR SHARED_DATA [INDEX]
# INDEX: a folder holding bwa's index of the shared reference (ref.fa.amb
# ...), made here when not given.
# The normals (normal.bam, SM normal; n01.bam .. n12.bam, SM n01 .. n12)
# hold both haplotypes everywhere. The tumour holds hap1 only
# over chr20_10M 1540000-1580000 (1 copy), hap1 twice and hap2 over
# 1610000-1650000 (3 copies) and hap1 twice over ecoli_MG1655
# 2030000-2070000 (copy-neutral LOH); both elsewhere. Writes tumor.bam
# (SM tumor) and the normals with indexes, regions.bed (the two simulated
# regions, named) and t.bed (200-base targets one per kb over them).
# Fixed seeds: a rerun makes the same files.
set -euo pipefail
out=$1
data=$2
index=${3:-}
cd "$out"
bgzip -dc "$data/ref/ref.fa.gz" > ref.fa
samtools faidx ref.fa
for h in 1 2; do
  bcftools consensus -H "$h" -f ref.fa "$data/D1/truth.vcf.gz" 2> /dev/null > "full$h.fa"
  samtools faidx "full$h.fa"
done
printf 'chr20_10M\t1500000\t1700000\tchr20_region\necoli_MG1655\t2000000\t2100000\tecoli_region\n' > regions.bed
awk 'BEGIN { OFS = "\t" }
  { for (s = $2; s < $3; s += 1000) print $1, s, s + 200, substr($1, 1, 1) (s - $2) / 1000 }' regions.bed > t.bed

# piece: contig start end (0-based, half-open) hap1-copies hap2-copies
tumour_pieces="chr20_10M 1500000 1540000 1 1
chr20_10M 1540000 1580000 1 0
chr20_10M 1580000 1610000 1 1
chr20_10M 1610000 1650000 2 1
chr20_10M 1650000 1700000 1 1
ecoli_MG1655 2000000 2030000 1 1
ecoli_MG1655 2030000 2070000 2 0
ecoli_MG1655 2070000 2100000 1 1"
normal_pieces="chr20_10M 1500000 1700000 1 1
ecoli_MG1655 2000000 2100000 1 1"

reads() {  # name seed pieces: art_illumina pairs into name.1.fq, name.2.fq
  local name=$1 seed=$2
  : > "$name.1.fq"
  : > "$name.2.fq"
  local k=0
  while read -r contig start end c1 c2; do
    for h in 1 2; do
      local copies=$c1
      [ "$h" = 2 ] && copies=$c2
      [ "$copies" = 0 ] && continue
      k=$((k + 1))
      # Truth indels do not move these coordinates much (D1's are short).
      samtools faidx "full$h.fa" "$contig:$((start + 1))-$end" > "piece.$name.fa"
      art_illumina -ss HS25 -i "piece.$name.fa" -p -l 150 -f $((15 * copies)) -m 400 -s 50 -rs $((seed + k)) -na -q \
        -o "piece.$name." > /dev/null
      sed "s/^@\(.*\)/@$name${k}_\1/" "piece.$name.1.fq" | awk 'NR % 4 == 1 { sub(/\/1$/, "") } { print }' >> "$name.1.fq"
      sed "s/^@\(.*\)/@$name${k}_\1/" "piece.$name.2.fq" | awk 'NR % 4 == 1 { sub(/\/2$/, "") } { print }' >> "$name.2.fq"
    done
  done <<< "$3"
  rm -f "piece.$name."*
}

align() {  # name, once the index is built
  local name=$1
  until [ -e index.ok ]; do
    [ -e index.failed ] && return 1
    sleep 0.2
  done
  bwa mem -t 4 -R "@RG\tID:$name\tSM:$name" ref.fa "$name.1.fq" "$name.2.fq" 2> /dev/null |
    samtools sort -o "$name.bam" -
  samtools index "$name.bam"
  rm -f "$name.1.fq" "$name.2.fq"
}

sample() {  # name seed pieces: reads, then their alignment
  reads "$1" "$2" "$3"
  align "$1"
}

# The index builds (one thread) beside the first reads; two samples at a
# time, so one's reads, sort and index overlap the other's bwa.
if [ -n "$index" ]; then
  for x in amb ann bwt pac sa; do ln -s "$index/ref.fa.$x" "ref.fa.$x"; done
  touch index.ok
else
  { bwa index ref.fa 2> /dev/null && touch index.ok || touch index.failed; } &
fi
jobs="tumor 300 tumour_pieces
normal 400 normal_pieces"
for i in $(seq -w 1 12); do
  jobs="$jobs
n$i $((500 + 10 * 10#$i)) normal_pieces"
done
set -- $jobs
while [ $# -gt 0 ]; do
  sample "$1" "$2" "${!3}" &
  first=$!
  if [ $# -gt 3 ]; then sample "$4" "$5" "${!6}"; fi
  wait "$first"
  shift $(($# > 3 ? 6 : 3))
done
rm -f index.ok full1.fa* full2.fa* ref.fa.amb ref.fa.ann ref.fa.bwt ref.fa.pac ref.fa.sa
