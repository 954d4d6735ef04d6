#!/usr/bin/env bash
# TNhaplotyper2 end to end on the DS1 pair (tumour and normal) at 1 thread
# against the peer's somatic command (freebayes, pooled, with its filter);
# then 8 threads against 1 at --traverse_param 50000/1000 (the ratio is
# 8 * t8 / t1, at most 1.25 for a parallel efficiency of 0.8). Prints CPU
# seconds per megabase of the reference and the pair-HMM share of the run.
# Usage: bench/tnhaplotyper2_calls.sh
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
bench_tmpdir tnh2calls
REF=$DATA/ref/ref.fa.gz
echo "# machine shared with other jobs" >&2
zcat "$REF" > "$T/ref.fa"
samtools faidx "$T/ref.fa"

ours() {  # ours THREADS
  "$DRIVER" -t "$1" --traverse_param 50000/1000 -r "$REF" -i "$DATA/DS1/tumor.bam" -i "$DATA/DS1/normal.bam" \
    --algo TNhaplotyper2 --tumor_sample DS1_TUMOR --normal_sample DS1_NORMAL "$T/out$1.vcf.gz" 2> "$T/timers$1"
}
peer() {
  freebayes -f "$T/ref.fa" --pooled-discrete --pooled-continuous --genotype-qualities \
    --report-genotype-likelihood-max --allele-balance-priors-off -F 0.03 -C 2 -t "$DATA/DS1/confident.bed" \
    "$DATA/DS1/tumor.bam" "$DATA/DS1/normal.bam" | bcftools norm -f "$T/ref.fa" -m -any 2> /dev/null |
    bcftools view -i 'FORMAT/AO[0:0]<=1 && FORMAT/DP[0]>=8 && FORMAT/AO[1:0]>=6' -Oz -o "$T/peer.vcf.gz"
}
timer() {  # timer FILE NAME FIELD: field 4 user seconds, 8 wall seconds
  awk -v n="$2:" -v f="$3" '$1 == n { print $f; found = 1 } END { if (!found) print 0 }' "$1"
}

bench_header
read -r t1 t8 < <(best_alternating ours 1 8)
tp=$(best peer)
line tnhaplotyper2_ds1_1thread_vs_freebayes "$t1" "$tp"
line tnhaplotyper2_ds1_8threads_vs_1thread_over_8 "$t8" "$(awk -v t="$t1" 'BEGIN { print t / 8 }')"
bench_ceiling tnhaplotyper2_ds1 "$t1" "$t8" ours
mb=$(awk '{ s += $2 } END { print s / 1e6 }' "$T/ref.fa.fai")
/usr/bin/time -o "$T/cpu_time" -f "%U %S" "$DRIVER" -t 1 -r "$REF" -i "$DATA/DS1/tumor.bam" -i "$DATA/DS1/normal.bam" \
  --algo TNhaplotyper2 --tumor_sample DS1_TUMOR --normal_sample DS1_NORMAL "$T/cpu.vcf.gz" 2> "$T/timers_cpu"
cpu=$(awk '{ print $1 + $2 }' "$T/cpu_time")
echo "# CPU seconds per megabase of reference ($mb Mb): $(awk -v c="$cpu" -v m="$mb" 'BEGIN { printf "%.4f", c / m }')" >&2
echo "# pair-HMM share of the 1-thread wall time: $(awk -v p="$(timer "$T/timers1" pairhmm 8)" -v o="$(timer "$T/timers1" overall 8)" 'BEGIN { printf "%.3f", o ? p / o : 0 }')" >&2
