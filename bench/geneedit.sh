#!/usr/bin/env bash
# GeneEditEvaluator over the whole reference: the ~30x bench BAM as treated
# sample and a copy relabelled by samtools addreplacerg as mock, no target
# list. At 1 thread against bcftools mpileup reading both files with the
# stage's quality floors; 8 threads against 1; peak memory on one contig
# against the whole reference (it should not grow with the genome).
# Usage: bench/geneedit.sh   (PEER=0 leaves the bcftools timing out, which
# was met by far and takes minutes, for a re-measurement of the scaling)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
bench_tmpdir geneedit
REF=$DATA/ref/ref.fa.gz
echo "# machine shared with other jobs" >&2
BAM=$(bench_bam)
MOCK=$BENCH_DIR/geneedit_mock.bam
if [ ! -s "$MOCK.bai" ]; then
  samtools addreplacerg -O bam -r '@RG\tID:mock\tSM:mock' -o "$MOCK.part" "$BAM"
  mv "$MOCK.part" "$MOCK"
  samtools index "$MOCK"
fi
TREATED=$(samtools view -H "$BAM" | awk -F'\t' '$1 == "@RG" { for (i = 2; i <= NF; i++) if ($i ~ /^SM:/) { print substr($i, 4); exit } }')

ours() {
  "$DRIVER" -t "$1" -r "$REF" -i "$BAM" -i "$MOCK" --algo GeneEditEvaluator \
    --treated_sample "$TREATED" --mock_sample mock "$T/out"
}
peer() {
  bcftools mpileup -B -q 10 -Q 6 -a AD,DP -f "$REF" "$BAM" "$MOCK" -Ou -o /dev/null
}

bench_header
t1=$(best ours 1)
[ "${PEER:-1}" = 0 ] || line geneedit_t1_vs_mpileup "$t1" "$(best peer)"
t8=$(best ours 8)
line geneedit_t8_vs_t1 "$t8" "$t1"
# One thread: the figure shows what a worker keeps, not how many run at once.
one=$(peak_mb "$DRIVER" -t 1 -r "$REF" -i "$BAM" -i "$MOCK" --interval chr20_10M --algo GeneEditEvaluator \
  --treated_sample "$TREATED" --mock_sample mock "$T/one")
all=$(peak_mb "$DRIVER" -t 1 -r "$REF" -i "$BAM" -i "$MOCK" --algo GeneEditEvaluator \
  --treated_sample "$TREATED" --mock_sample mock "$T/all")
line geneedit_peak_mb_genome_vs_one_contig "$all" "$one"
