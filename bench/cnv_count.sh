#!/usr/bin/env bash
# --algo CNV --create_coverage (per-target read counts) against
# `samtools bedcov -c -G UNMAP,QCFAIL,DUP` (which also sums depth) on the same
# targets: exome-like targets (200 bases every kilobase) and 100-base bins over
# every contig; the counts must agree; then our -t 8 against our -t 1 (also
# with 100 kb shards) and the peak resident size of each run.
# Usage: bench/cnv_count.sh [input.bam]   (default: the simulated 30x BAM)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
IN=${1:-$(bench_bam)}
REF=$DATA/ref/ref.fa.gz
bench_tmpdir cnvcount
echo "# input $IN" >&2

contigs() { samtools view -H "$IN" | awk -F'\t' '$1 == "@SQ" { sub("SN:", "", $2); sub("LN:", "", $3); print $2 "\t" $3 }'; }
contigs | awk -F'\t' '{ for (s = 0; s + 200 <= $2; s += 1000) printf "%s\t%d\t%d\tx%d\n", $1, s, s + 200, ++c }' > "$T/exome.bed"
contigs | awk -F'\t' '{ for (s = 0; s + 100 <= $2; s += 100) printf "%s\t%d\t%d\tb%d\n", $1, s, s + 100, ++c }' > "$T/bins.bed"

ours() {  # ours BED THREADS [TRAVERSE_PARAM]
  "$DRIVER" -t "$2" ${3:+--traverse_param "$3"} -r "$REF" -i "$IN" --algo CNV --target "$1" --target_padding 0 \
    --target_min_split -1 --create_coverage "$T/ours.tsv"
}
peer() { samtools bedcov -c -G UNMAP,QCFAIL,DUP "$1" "$IN"; }

bench_header
for kind in exome bins; do
  bed=$T/$kind.bed
  ours "$bed" 1 2>/dev/null
  tail -n +4 "$T/ours.tsv" > "$T/ours.rows"
  peer "$bed" | awk -F'\t' '{ print $1 "\t" $2 "\t" $3 "\t" $4 "\t" $6 }' > "$T/peer.rows"
  cmp -s "$T/ours.rows" "$T/peer.rows" || { echo "counts differ on $kind targets" >&2; exit 1; }
  o1=$(best ours "$bed" 1)
  p=$(best peer "$bed")
  line "cnv_count_${kind}_t1" "$o1" "$p"
  o8=$(best ours "$bed" 8)
  line "cnv_count_${kind}_t8_vs_t1" "$o8" "$o1"
  # The bundled reference makes only 11 shards of 1 Mb for 8 workers.
  o8s=$(best ours "$bed" 8 100000/1000)
  line "cnv_count_${kind}_t8_shard100k_vs_t1" "$o8s" "$o1"
  echo "# $kind peak MB: ours t1 $(peak_mb "$DRIVER" -t 1 -r "$REF" -i "$IN" --algo CNV --target "$bed" \
    --target_padding 0 --target_min_split -1 --create_coverage "$T/ours.tsv"), samtools $(peak_mb samtools bedcov -c \
    -G UNMAP,QCFAIL,DUP "$bed" "$IN")" >&2
done
