#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the main job on the bundled
# example. Outputs stay in build/quickstart/.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh
JOBS=${JOBS:-$(nproc)}
DATA=../shared/data
OUT=build/quickstart
rm -rf "$OUT"
mkdir -p "$OUT"

printf 'build: the driver on %s threads ... ' "$JOBS"
if ! { cmake -S . -B build -DCMAKE_BUILD_TYPE=Release &&
       cmake --build build -j "$JOBS" --target driver; } >"$OUT/build.log" 2>&1; then
  echo "failed; the end of $OUT/build.log:"
  tail -n 30 "$OUT/build.log"
  exit 1
fi
echo "done (log: $OUT/build.log)"
DRIVER=build/variant/driver
REF=$DATA/ref/ref.fa.gz

# One pass over the example CRAM: the reads rewritten as an indexed BAM and
# five metric tables, all stages on the same walk.
echo "== D1.cram: ReadWriter and five metric stages in one pass on $JOBS threads"
$DRIVER -t "$JOBS" -r "$REF" -i "$DATA/D1/D1.cram" \
  --algo ReadWriter "$OUT/D1.bam" \
  --algo AlignmentStat "$OUT/aln_metrics.txt" \
  --algo MeanQualityByCycle "$OUT/mq_metrics.txt" \
  --algo QualDistribution "$OUT/qd_metrics.txt" \
  --algo InsertSizeMetricAlgo "$OUT/is_metrics.txt" \
  --algo GCBias --summary "$OUT/gc_summary.txt" "$OUT/gc_metrics.txt" 2>"$OUT/pass1.log"
samtools quickcheck "$OUT/D1.bam" && echo "samtools quickcheck: OK"
echo "-- records: CRAM $(samtools view -c -T "$REF" "$DATA/D1/D1.cram"), BAM $(samtools view -c "$OUT/D1.bam")"
echo "-- alignment summary, PAIR row:"
awk -F'\t' '$1 == "CATEGORY" { for (i = 1; i <= NF; i++) col[$i] = i }
  $1 == "PAIR" { printf "   reads %s, aligned %s, mismatch rate %s, indel rate %s\n",
    $col["TOTAL_READS"], $col["PCT_PF_READS_ALIGNED"], $col["PF_MISMATCH_RATE"], $col["PF_INDEL_RATE"] }' \
  "$OUT/aln_metrics.txt"
echo "-- insert sizes:"
awk -F'\t' '$1 == "MEDIAN_INSERT_SIZE" { for (i = 1; i <= NF; i++) col[$i] = i; next }
  col["MEDIAN_INSERT_SIZE"] && $1 != "" { printf "   %s pairs, median %s, mean %s, sd %s\n",
    $col["READ_PAIRS"], $col["MEDIAN_INSERT_SIZE"], $col["MEAN_INSERT_SIZE"], $col["STANDARD_DEVIATION"]; exit }' \
  "$OUT/is_metrics.txt"

# Duplicates: the first pass scores the read ends, the second marks.
echo "== LocusCollector and Dedup: duplicates of D1 marked on $JOBS threads"
$DRIVER -t "$JOBS" -r "$REF" -i "$OUT/D1.bam" --algo LocusCollector "$OUT/score.txt.gz" 2>"$OUT/pass2.log"
$DRIVER -t "$JOBS" -r "$REF" -i "$OUT/D1.bam" --algo Dedup --score_info "$OUT/score.txt.gz" \
  --metrics "$OUT/dedup_metrics.txt" "$OUT/D1.dedup.bam" 2>"$OUT/pass3.log"
samtools quickcheck "$OUT/D1.dedup.bam" && echo "samtools quickcheck: OK"
echo "-- duplicate reads marked: $(samtools view -c -f 1024 "$OUT/D1.dedup.bam") of $(samtools view -c "$OUT/D1.dedup.bam")"

# Base-quality recalibration table from the marked BAM and the known sites.
echo "== QualCal: recalibration table of D1 on $JOBS threads"
$DRIVER -t "$JOBS" -r "$REF" -i "$OUT/D1.dedup.bam" \
  --algo QualCal -k "$DATA/D1/known_sites.vcf.gz" "$OUT/recal.table" 2>"$OUT/pass4.log"
echo "-- read-group rows:"
awk '/:RecalTable0:/ { t = 1; next } t && /^$/ { exit } t { print "   " $0 }' "$OUT/recal.table"

# The table applied as the reads are written: recalibrated base qualities.
echo "== --qual_cal: D1 with recalibrated qualities on $JOBS threads"
$DRIVER -t "$JOBS" -r "$REF" -i "$OUT/D1.dedup.bam" --qual_cal "$OUT/recal.table" \
  --algo ReadWriter "$OUT/D1.recal.bam" 2>"$OUT/pass5.log"
samtools quickcheck "$OUT/D1.recal.bam" && echo "samtools quickcheck: OK"
# Mean base quality over all reads of a BAM.
meanq() {
  samtools view "$1" | awk 'BEGIN { for (c = 33; c < 127; c++) q[sprintf("%c", c)] = c - 33 }
    { for (i = 1; i <= length($11); i++) { s += q[substr($11, i, 1)]; n++ } } END { printf "%.2f", s / n }'
}
echo "-- mean base quality: before $(meanq "$OUT/D1.dedup.bam"), after $(meanq "$OUT/D1.recal.bam")"

# Germline calls from the recalibrated reads, scored against D1's truth.
echo "== Haplotyper: SNP and indel calls of D1 on $JOBS threads"
$DRIVER -t "$JOBS" -r "$REF" -i "$OUT/D1.recal.bam" \
  --algo Haplotyper "$OUT/D1.vcf.gz" 2>"$OUT/pass6.log"
echo "-- $(bcftools view -H "$OUT/D1.vcf.gz" | wc -l) records; accuracy against truth.vcf.gz in confident.bed:"
python3 "$DATA/vcfcompare.py" --truth "$DATA/D1/truth.vcf.gz" --bed "$DATA/D1/confident.bed" \
  --ref "$REF" --name D1 --header --query "$OUT/D1.vcf.gz" | sed 's/^/   /'

cat <<EOF

== Summary
Ran, on $JOBS threads, with the example data in $DATA:
  1. driver -i D1.cram --algo ReadWriter --algo AlignmentStat --algo MeanQualityByCycle
     --algo QualDistribution --algo InsertSizeMetricAlgo --algo GCBias: the CRAM's reads
     as an indexed BAM and five metric tables in one pass (checked with samtools)
  2. driver --algo LocusCollector, then --algo Dedup: duplicates marked, with metrics
  3. driver --algo QualCal -k known_sites.vcf.gz: the base-quality recalibration table
  4. driver --qual_cal recal.table --algo ReadWriter: the reads with recalibrated qualities
  5. driver --algo Haplotyper: SNP and indel calls from assembled haplotypes, scored
     against the truth
Outputs in $OUT/:
  D1.bam, D1.bam.bai       the reads and their index
  aln_metrics.txt          alignment summary by read category
  mq_metrics.txt           mean base quality by cycle
  qd_metrics.txt           bases per quality value
  is_metrics.txt           insert-size summary and histogram
  gc_metrics.txt, gc_summary.txt   GC bias by GC bin, and its summary
  D1.dedup.bam, .bai       the reads with duplicates marked; dedup_metrics.txt their metrics
  recal.table              the recalibration table
  D1.recal.bam, .bai       the reads with recalibrated base qualities
  D1.vcf.gz, .tbi          the germline calls
  pass1-6.log              the driver's logs; build.log the build's output
Next: ./test.sh builds and runs all tests; $DRIVER --help algo lists the stages
EOF
