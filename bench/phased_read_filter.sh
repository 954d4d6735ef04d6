#!/usr/bin/env bash
# The phased-read filter in the ReadWriter over the simulated 30x BAM with
# heterozygous SNVs and its phased truth VCF (make_bam.sh HETS=1): tagging
# mode and phase_select=1 against the same run without the filter, at 8 and
# at 1 thread.
# Usage: bench/phased_read_filter.sh
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
bench_het_bam
BAM=$HET_BAM VCF=$HET_VCF
bench_tmpdir phased_read_filter
echo "# machine shared with other jobs" >&2

# run THREADS [FILTER SETTINGS]
run() {
  "$DRIVER" -t "$1" -r "$DATA/ref/ref.fa.gz" -i "$BAM" ${2:+--read_filter "PhasedReadFilter,phased_vcf=$VCF$2"} \
    --algo ReadWriter "$T/out.bam"
}

# Warm the page cache.
cat "$BAM" > /dev/null

bench_header
for t in 8 1; do
  plain=$(best run "$t")
  line "phased_read_filter_tagging_t${t}_vs_no_filter" "$(best run "$t" ",phase_select=tag:HP")" "$plain"
  line "phased_read_filter_select1_t${t}_vs_no_filter" "$(best run "$t" ",phase_select=1")" "$plain"
done
