#!/usr/bin/env bash
# TNhaplotyper2's region pipeline on DS1 (tumour and normal) with the
# haplotype BAM. At 1 thread: the cost per region piece (median, 99th
# percentile and total of assembly, pair HMM and realignment, from the
# region_costs lines), the time of the regions' steps from the named
# timers (total and mean per call), and
# the "pairhmm" timer with the default engine against phmm=frh. Then 8
# threads against 1 at --traverse_param 50000/1000 (the ratio is 8 * t8 / t1,
# at most 1.25 for a parallel efficiency of 0.8), with the "idle" timer of
# the 8-thread run: waiting workers run pool tasks.
# Usage: bench/tnhaplotyper2_regions.sh
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
bench_tmpdir tnh2regions
REF=$DATA/ref/ref.fa.gz
echo "# machine shared with other jobs" >&2

run() {  # run THREADS [ENV...]: one run, its timers in $T/timers$1
  env "${@:2}" "$DRIVER" -t "$1" --traverse_param 50000/1000 -r "$REF" -i "$DATA/DS1/tumor.bam" \
    -i "$DATA/DS1/normal.bam" --algo TNhaplotyper2 --tumor_sample DS1_TUMOR --normal_sample DS1_NORMAL \
    --bam_output "$T/hap$1.bam" "$T/out$1.vcf.gz" 2> "$T/timers$1"
}
timer() {  # timer FILE NAME FIELD: field 2 is the calls, 8 the wall seconds
  awk -v n="$2:" -v f="$3" '$1 == n { print $f; found = 1 } END { if (!found) print 0 }' "$1"
}

bench_header
run 1 region_costs="$T/costs1.tsv"
# Per region piece (one line each: contig start end assembly pair-HMM
# realignment seconds): median, 99th percentile and total of each part.
for col in 4:assembly 5:pairhmm 6:realign; do
  cut -f "${col%%:*}" "$T/costs1.tsv" | sort -g | awk -v w="${col#*:}" '
    function med(a, n) { return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
    function pct(a, n) { k = int(0.99 * n + 0.999999); return a[k < 1 ? 1 : k] }
    { v[NR] = $1; s += $1; if ($1 > 0) u[++m] = $1 }
    END { printf "# %s per region over %d regions: median %.6f s, p99 %.6f s, total %.3f s;", w, NR, med(v, NR), pct(v, NR), s
          printf " over the %d where it ran: median %.6f s, p99 %.6f s\n", m, m ? med(u, m) : 0, m ? pct(u, m) : 0 }' >&2
done
for step in region assemble_region pairhmm realign; do
  calls=$(timer "$T/timers1" "$step" 2)
  wall=$(timer "$T/timers1" "$step" 8)
  echo "# $step: $calls calls, $wall s wall, $(awk -v w="$wall" -v c="$calls" 'BEGIN { printf "%.6f", c ? w / c : 0 }') s per call" >&2
done
default=$(timer "$T/timers1" pairhmm 8)
run 1 phmm=frh
line tnhaplotyper2_pairhmm_timer_default_vs_frh "$default" "$(timer "$T/timers1" pairhmm 8)"
read -r t1 t8 < <(best_alternating run 1 8)
line tnhaplotyper2_regions_8threads_vs_1thread_over_8 "$t8" "$(awk -v t="$t1" 'BEGIN { print t / 8 }')"
bench_ceiling tnhaplotyper2_regions "$t1" "$t8" run
echo "# idle (8 threads): $(timer "$T/timers8" idle 8) s wall" >&2
cmp <(samtools view "$T/hap1.bam") <(samtools view "$T/hap8.bam") >&2
