#!/usr/bin/env bash
# --algo TNcnv het-site counting (the traversal that writes the het files;
# the run then models the segments, timed apart by bench/tncnv_close.sh) against
# `bcftools mpileup -B -A -x -q30 -Q20 -d 100000 --ff ... -a AD -T targets`
# on the same tumour-normal pair: two simulated 30x BAMs of different seeds
# (the normal with heterozygous SNVs), relabelled NORMAL and TUMOR, and
# exome-like targets (200 bases every kilobase). Then our -t 8 against our
# -t 1: with the default scheduling (every target is a shard of its own and a
# worker takes one at a time, so each worker seeks for each of its targets)
# and with neighbouring targets grouped per worker (--traverse_group_ref_len
# and --traverse_group_ref_gap 100000).
# Usage: bench/tncnv.sh
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
REF=$DATA/ref/ref.fa.gz
bench_het_bam
TUMOR_SRC=$(SEED=2 bench_bam)

# One relabelled copy of each, kept in BENCH_DIR.
relabel() {  # relabel SRC SAMPLE -> path
  local out="$BENCH_DIR/tncnv_$2.bam"
  if [ ! -s "$out.bai" ] || [ "$out" -ot "$1" ]; then
    samtools addreplacerg -@4 -m overwrite_all -r "ID:$2.L1" -r "SM:$2" -O BAM -o "$out.part" "$1" >&2
    mv "$out.part" "$out"
    samtools index "$out" >&2
  fi
  echo "$out"
}
NORMAL=$(relabel "$HET_BAM" NORMAL)
TUMOR=$(relabel "$TUMOR_SRC" TUMOR)
bench_tmpdir tncnv
echo "# normal $NORMAL, tumour $TUMOR" >&2

samtools view -H "$NORMAL" | awk -F'\t' '$1 == "@SQ" { sub("SN:", "", $2); sub("LN:", "", $3);
  for (s = 0; s + 200 <= $3 + 0; s += 1000) printf "%s\t%d\t%d\tx%d\n", $2, s, s + 200, ++c }' > "$T/exome.bed"
# The tumour's tangent-normalised table and one neutral segment per contig.
awk 'BEGIN { print "contig\tstart\tstop\tname\tTUMOR" } { printf "%s\t%d\t%d\t%s\t0\n", $1, $2 + 1, $3, $4 }' \
  "$T/exome.bed" > "$T/tn.tsv"
awk 'BEGIN { print "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call" }
  $1 != c { if (c != "") printf "TUMOR\t%s\t%d\t%d\t%d\t1.0\t0\n", c, s, e, n; c = $1; s = $2 + 1; n = 0 }
  { e = $3; ++n } END { printf "TUMOR\t%s\t%d\t%d\t%d\t1.0\t0\n", c, s, e, n }' "$T/exome.bed" > "$T/t.seg"

ours() {  # ours THREADS [GROUP_LENGTH]
  "$DRIVER" -t "$1" ${2:+--traverse_group_ref_len "$2" --traverse_group_ref_gap "$2"} -r "$REF" -i "$TUMOR" -i "$NORMAL" --interval "$T/exome.bed" \
    --algo TNcnv --tumor_sample TUMOR --normal_sample NORMAL --tan_normal "$T/tn.tsv" --cnv "$T/t.seg" "$T/out" \
    2> "$T/ours.err" || { cat "$T/ours.err" >&2; return 1; }
}
# The traversal alone (the driver's "execute" timer), best of RUNS runs.
traversal() {  # traversal THREADS [GROUP_LENGTH]
  local b= t _
  for _ in $(seq "$RUNS"); do
    ours "$@" || return 1
    t=$(awk '$1 == "execute:" { print $8 }' "$T/ours.err")
    b=$(awk -v t="$t" -v b="$b" 'BEGIN { print (b == "" || t < b) ? t : b }')
  done
  echo "$b"
}
peer() {
  bcftools mpileup -f "$REF" -B -A -x -q30 -Q20 -d 100000 --ff UNMAP,SECONDARY,QCFAIL,DUP,SUPPLEMENTARY -a AD \
    -T "$T/exome.bed" "$TUMOR" "$NORMAL" -Ou -o /dev/null 2>/dev/null
}

bench_header
ours 1
echo "# $(($(wc -l < "$T/out_normal.het") - 1)) normal and $(wc -l < "$T/out_tumor.het") tumour het sites" >&2
o1=$(traversal 1)
line tncnv_het_t1_vs_bcftools "$o1" "$(best peer)"
line tncnv_het_t8_vs_t1 "$(traversal 8)" "$o1"
o1g=$(traversal 1 100000)
line tncnv_het_t8_vs_t1_grouped100k "$(traversal 8 100000)" "$o1g"
line tncnv_whole_run_t8_vs_t1 "$(best ours 8)" "$(best ours 1)"
peak() {  # peak THREADS
  /usr/bin/time -f %M -o "$T/rss" "$DRIVER" -t "$1" -r "$REF" -i "$TUMOR" -i "$NORMAL" --interval "$T/exome.bed" \
    --algo TNcnv --tumor_sample TUMOR --normal_sample NORMAL --tan_normal "$T/tn.tsv" --cnv "$T/t.seg" "$T/out" \
    >/dev/null 2>&1 || true
  echo $(( $(tail -n 1 "$T/rss") / 1024 ))
}
echo "# peak MB: ours t1 $(peak 1), ours t8 $(peak 8)" >&2
echo "# load: $(uptime)" >&2
