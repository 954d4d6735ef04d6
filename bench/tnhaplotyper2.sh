#!/usr/bin/env bash
# TNhaplotyper2's active-locus scan (no assembly: --assemble_mode 5; the
# region pipeline has bench/tnhaplotyper2_regions.sh) over a simulated pair: the 60x bench BAM as tumour and a 30x one of
# another seed as normal, read groups T and N. One thread against samtools
# mpileup reading the same pair; then 8 threads against 1 (the ratio is
# 8 * t8 / t1, the inverse of the parallel efficiency: at most 1.25 for an
# efficiency of 0.8). On a loaded machine the wall clock of 8 threads says
# little, so the CPU seconds of both runs are printed too (their ratio is the
# work the threads add). Shards of 250 kb at every thread count: at the
# default 1 Mb the genome makes 11 shards, which cannot keep 8 threads busy.
# Usage: bench/tnhaplotyper2.sh
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
bench_tmpdir tnhaplotyper2
REF=$DATA/ref/ref.fa.gz
echo "# machine shared with other jobs" >&2

pair_bam() {  # pair_bam COVERAGE SEED SAMPLE: the bench BAM renamed to one read group
  local src out
  src=$(COVERAGE=$1 SEED=$2 "$BENCH_ROOT/bench/make_bam.sh")
  out="$BENCH_DIR/tnh2_${3}_${1}x_s$2.bam"
  if [ ! -s "$out.bai" ] || [ "$out" -ot "$src" ]; then
    samtools addreplacerg -r "ID:$3" -r "SM:$3" -o "$out.tmp.bam" "$src"
    mv "$out.tmp.bam" "$out"
    samtools index "$out"
  fi
  echo "$out"
}
TUMOR=$(pair_bam 60 1 T)
NORMAL=$(pair_bam 30 2 N)

scan() {  # scan THREADS
  "$DRIVER" -t "$1" --traverse_param 250000/1000 -r "$REF" -i "$TUMOR" -i "$NORMAL" --algo TNhaplotyper2 \
    --tumor_sample T --normal_sample N --assemble_mode 5 "$T/out$1.vcf.gz"
}
mpileup() { samtools mpileup -B -Q 0 -q 20 "$TUMOR" "$NORMAL" > /dev/null 2>&1; }
cpu() {  # cpu THREADS: user + system seconds of one scan
  /usr/bin/time -f "%U %S" -o "$T/cpu" "$DRIVER" -t "$1" --traverse_param 250000/1000 -r "$REF" -i "$TUMOR" -i "$NORMAL" --algo TNhaplotyper2 \
    --tumor_sample T --normal_sample N --assemble_mode 5 "$T/cpu$1.vcf.gz" > /dev/null 2>&1
  awk '{ print $1 + $2 }' "$T/cpu"
}

bench_header
t1=$(best scan 1)
peer=$(best mpileup)
line tnhaplotyper2_scan_1thread_vs_mpileup "$t1" "$peer"
t8=$(best scan 8)
line tnhaplotyper2_scan_8threads_vs_1thread_over_8 "$t8" "$(awk -v t="$t1" 'BEGIN { print t / 8 }')"
line tnhaplotyper2_cpu_8threads_vs_1thread "$(cpu 8)" "$(cpu 1)"
cmp "$T/out1.vcf.gz.stats" "$T/out8.vcf.gz.stats" >&2
