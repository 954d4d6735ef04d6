#!/usr/bin/env bash
# TNsnv calls on a simulated pair (60x tumour, 30x normal of another seed,
# read groups T and N) at 1 thread against samtools mpileup of the same pair
# (the goal: at most half its time), with the share of positions that reach
# the LOD screen and the pileups; then 8 threads against 1 (parallel
# efficiency = t1 / (8 t8), goal at least 0.8).
# Usage: bench/tnsnv_calls.sh
# SHARDS=250000 runs our stage with shards of that length (the default 1 Mb
# cuts the bundled reference into 11 shards: 8 threads then work two rounds,
# which caps the efficiency at 11 / 16).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
REF=$DATA/ref/ref.fa.gz
bench_tmpdir tnsnv_calls
echo "# machine shared with other jobs" >&2

# The two bench BAMs with their read groups renamed, kept between runs (the
# contamination benches use the same pair).
pair_bam() {  # pair_bam coverage seed group
  local src out="$BENCH_DIR/contam_$3_${1}x.bam"
  if [ ! -s "$out.bai" ]; then
    src=$(COVERAGE=$1 SEED=$2 "$BENCH_ROOT/bench/make_bam.sh")
    samtools addreplacerg -@4 -m overwrite_all -r "ID:$3" -r "SM:$3" -O bam -o "$out.tmp" "$src"
    mv "$out.tmp" "$out"
    samtools index "$out"
  fi
  echo "$out"
}
TUMOR=$(pair_bam 60 1 T)
NORMAL=$(pair_bam 30 2 N)
[ -s "$T/ref.fa.fai" ] || { bgzip -dc "$REF" > "$T/ref.fa" && samtools faidx "$T/ref.fa"; }

ours() {
  "$DRIVER" -t "$1" ${SHARDS:+--traverse_param "$SHARDS/1000"} -r "$REF" -i "$TUMOR" -i "$NORMAL" --algo TNsnv --tumor_sample T --normal_sample N \
    --call_stats_out "$T/cs.txt" "$T/out.vcf.gz"
}
peer() { samtools mpileup -B -Q 5 -q 1 -f "$T/ref.fa" "$TUMOR" "$NORMAL"; }

bench_header
line tnsnv_calls_t1_vs_mpileup "$(best ours 1)" "$(best peer)"
"$DRIVER" -t 8 -r "$REF" -i "$TUMOR" -i "$NORMAL" --algo TNsnv --tumor_sample T --normal_sample N \
  "$T/out.vcf.gz" 2>&1 >/dev/null | grep -o 'TNsnv: [0-9]* positions.*' | sed 's/^/# /' >&2
echo "# calls: $(bcftools view -H "$T/out.vcf.gz" | wc -l), PASS $(bcftools view -H -f PASS "$T/out.vcf.gz" | wc -l)" >&2
bench_t1_t8 tnsnv_calls ours
# Memory flat in genome length: peak at 1 thread over the whole reference
# against its first megabase.
mem() {  # mem [interval options]
  peak_mb "$DRIVER" -t 1 -r "$REF" -i "$TUMOR" -i "$NORMAL" "$@" --algo TNsnv --tumor_sample T --normal_sample N \
    --call_stats_out "$T/mem_cs.txt" "$T/mem.vcf.gz"
}
line tnsnv_peak_MB_whole_vs_first_Mb "$(mem)" "$(mem --interval chr20_10M:1-1000000)"
