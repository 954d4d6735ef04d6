#!/usr/bin/env bash
# TNhaplotyper2's annotators on the DS1 pair at 1 thread: the time of each
# annotator (its "annotate_<first key>" timer) against the "call_region"
# timer they run inside (the annotators together: at most 0.10), then the
# annotators together against bcftools mpileup counting AD, ADF and ADR at
# the same called sites. The timers print milliseconds, so those of
# TIMER_RUNS runs (default 10) are added up. Last, the strand-artefact
# annotation through the test stage that selects it, against the same
# call_region timer.
# The stage's defaults annotate few sites, so the same is also measured on a
# run that writes every candidate site.
# Usage: bench/tnhaplotyper2_annotations.sh
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
bench_build driver_vcall
bench_tmpdir tnh2ann
REF=$DATA/ref/ref.fa.gz
TIMER_RUNS=${TIMER_RUNS:-10}
echo "# machine shared with other jobs; load: $(uptime | sed 's/.*load average: //')" >&2

run() {  # run DRIVER ALGO OUT TIMERS [STAGE OPTIONS]
  "$1" -t 1 -r "$REF" -i "$DATA/DS1/tumor.bam" -i "$DATA/DS1/normal.bam" --algo "$2" --tumor_sample DS1_TUMOR \
    --normal_sample DS1_NORMAL "${@:5}" "$3" 2> "$4"
}
# Seconds of a timer (field 8, wall) summed over files: wall FILE... NAME
wall() {
  local name=$1
  shift
  awk -v n="$name:" '$1 == n { s += $8 } END { printf "%.6f\n", s }' "$@"
}

# Per annotator and together against call_region over TIMER_RUNS runs:
# annotators TAG OUT [STAGE OPTIONS]; sets total and region (seconds, all
# runs) and records (per run).
annotators() {
  local tag=$1 out=$2 timers=() i name t
  shift 2
  for i in $(seq "$TIMER_RUNS"); do
    run "$DRIVER" TNhaplotyper2 "$out" "$T/timers_$tag$i" "$@"
    timers+=("$T/timers_$tag$i")
  done
  region=$(wall call_region "${timers[@]}")
  total=0
  for name in $(awk '$1 ~ /^annotate_/ { sub(":", "", $1); print $1 }' "${timers[0]}" | sort -u); do
    t=$(wall "$name" "${timers[@]}")
    line "tnh2_${tag}_${name}_vs_call_region" "$t" "$region"
    total=$(awk -v a="$total" -v b="$t" 'BEGIN { print a + b }')
  done
  line "tnh2_${tag}_annotators_vs_call_region" "$total" "$region"
  records=$(bcftools view -H "$out" | wc -l)
  echo "# $tag: target at most 0.10; records per run: $records" >&2
}
bench_header
# Every candidate site written (and annotated): enough time per run for
# the millisecond timers; then the stage's defaults.
annotators all_sites "$T/all.vcf.gz" --min_tumor_lod 0 --call_germline_sites
perRecord=$(awk -v t="$total" -v n="$records" -v r="$TIMER_RUNS" 'BEGIN { print t / n / r }')
annotators defaults "$T/calls.vcf.gz"
# The defaults' timers round to milliseconds: their share again from the
# time per record of the run above.
echo "# defaults from the time per record of all_sites ($(awk -v p="$perRecord" 'BEGIN { printf "%.1f", p * 1e6 }') us):" \
  "annotators $(awk -v p="$perRecord" -v n="$records" -v g="$region" -v r="$TIMER_RUNS" \
  'BEGIN { printf "%.3f", p * n * r / g }') of call_region" >&2

# The peer's pileup counts at the called sites, per run.
bcftools query -f '%CHROM\t%POS\n' "$T/calls.vcf.gz" > "$T/sites.tsv"
peer() {
  bcftools mpileup -B -Q 0 -q 20 -d 100000 -a AD,ADF,ADR -f "$REF" -R "$T/sites.tsv" "$DATA/DS1/tumor.bam" \
    "$DATA/DS1/normal.bam" -Ou -o /dev/null 2> /dev/null
}
tp=$(best peer)
line tnh2_annotators_vs_mpileup_ad_adf_adr_at_calls "$(awk -v t="$total" -v r="$TIMER_RUNS" 'BEGIN { print t / r }')" "$tp"

# The strand-artefact annotation, selected through the test stage.
sa=()
for i in $(seq "$TIMER_RUNS"); do
  run "$BUILD/variant/test/driver_vcall" _tnh2_strand "$T/sa.vcf.gz" "$T/sa$i"
  sa+=("$T/sa$i")
done
line tnh2_annotate_SA_POST_PROB_vs_call_region "$(wall annotate_SA_POST_PROB "${sa[@]}")" "$(wall call_region "${sa[@]}")"
