#!/usr/bin/env bash
# QualCal with known sites on D1 copies: at one thread against samtools calmd
# -r (BAQ on every read), then 8 threads against one (ratio: the speed-up is
# t1/t8), then peak memory at 1 and 8 threads ("what ours_MB t1_MB ratio").
# Usage: bench/qualcal.sh   (COPIES=20 by default)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
IN=$(bench_d1_copies "${COPIES:-20}")
REF=$DATA/ref/ref.fa.gz
KNOWN=$DATA/D1/known_sites.vcf.gz
bench_tmpdir qualcal
echo "# input $IN: $(stat -c %s "$IN") bytes; machine shared with other jobs" >&2

# D1's reads lie in two 200 kb regions: with 1 Mb shards two workers hold
# all of them, so the spread over shards is also measured with 50 kb shards.
ours() { "$DRIVER" -t "$1" ${TP:+--traverse_param "$TP"} -r "$REF" -i "$IN" --algo QualCal -k "$KNOWN" "$T/recal_t$1${TP:+_tp}.table"; }
peer() { samtools calmd -r -b "$IN" "$REF" > /dev/null 2>&1; }

bench_header
t1=$(best ours 1)
line qualcal_t1_vs_calmd "$t1" "$(best peer)"
t8=$(best ours 8)
line qualcal_t8_vs_t1 "$t8" "$t1"
t8s=$(TP=50000/1000 best ours 8)
line qualcal_t8_50kb_shards_vs_t1 "$t8s" "$t1"
export -f ours
export DRIVER REF IN KNOWN T
m1=$(peak_mb bash -c "ours 1")
m8=$(peak_mb bash -c "ours 8")
awk -v o="$m8" -v p="$m1" 'BEGIN { printf "qualcal_peak_MB_t8_vs_t1 %d %d %.2f\n", o, p, o / p }'
for f in "$T/recal_t8.table" "$T/recal_t8_tp.table"; do
  cmp "$T/recal_t1.table" "$f" >/dev/null || echo "# warning: $f differs" >&2
done
