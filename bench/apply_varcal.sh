#!/usr/bin/env bash
# ApplyVarCal over the 1,000,000-record call set of make_varcal_data.sh with
# a BOTH model of VarCal (recalibration and tranches files made once and kept
# in $BENCH_DIR/varcal/apply) at level 99, against bcftools filter setting a
# filter from INFO/VQSLOD on ApplyVarCal's own output (the same read, parse
# and write without the look-up), at 1 and 8 threads. Then the speed-up of
# ApplyVarCal from 1 to 8 threads on 100 kb shards (the default 1 Mb cuts the
# 10.6 Mb bench genome into 11 shards: at most 5.5x on 8 threads), and its
# peak resident memory on the 1,000,000- and 4,000,000-record call sets (each
# with its own model).
# Usage: bench/apply_varcal.sh
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
IN=$("$BENCH_ROOT/bench/make_varcal_data.sh")
"$BENCH_ROOT/bench/make_varcal_data.sh" 4000000 > /dev/null
bench_tmpdir apply_varcal
M=$IN/apply
mkdir -p "$M"
echo "# machine shared with other jobs" >&2

# model NAME CALLS: VarCal's files for a call set, made once.
model() {
  [ -s "$M/$1.tranches" ] && [ -s "$M/$1.recal.vcf.gz.tbi" ] && return 0
  "$DRIVER" -t 8 -r "$IN/ref.fa" --algo VarCal --vcf "$2" --var_type BOTH \
    --resource "$IN/truth.vcf.gz" --resource_param truth,training=true,truth=true,prior=15 \
    --resource "$IN/known.vcf.gz" --resource_param known,known=true,prior=2 \
    --annotation DP --annotation QD --annotation MQ --annotation FS --annotation SOR --annotation ReadPosRankSum \
    --max_iter 30 --tranches_file "$M/$1.tranches" "$M/$1.recal.vcf.gz" > /dev/null 2> "$M/$1.log"
}
model m1 "$IN/calls.vcf.gz"
model m4 "$IN/calls_4000000.vcf.gz"

# ours THREADS CALLS MODEL OUT (ARGS: the same as a word list, for peak_mb)
args() {
  ARGS=("$DRIVER" -t "$1" ${TP:+--traverse_param "$TP"} -r "$IN/ref.fa" --algo ApplyVarCal --vcf "$2" --var_type BOTH
        --recal "$M/$3.recal.vcf.gz" --tranches_file "$M/$3.tranches" --sensitivity 99 "$4")
}
ours() { args "$@"; "${ARGS[@]}"; }
peer() { bcftools filter --threads "$1" -Oz -s LOW_VQSLOD -e 'INFO/VQSLOD<0' -o "$T/peer.vcf.gz" "$T/applied.vcf.gz"; }

# Best of RUNS, each run writing a new file: over the last run's 70 MB output
# the open's truncation drops its cached pages (50-80 ms) and ext4 writes the
# replacement back at close, both inside the timed run and on its one thread.
# best_fresh OUT FUNCTION ARGS...
best_fresh() {
  local out=$1 b= t _
  shift
  for _ in $(seq "$RUNS"); do
    rm -f "$out" "$out.tbi"
    t=$(elapsed "$@") || return 1
    b=$(awk -v t="$t" -v b="$b" 'BEGIN { print (b == "" || t < b) ? t : b }')
  done
  echo "$b"
}

ours 8 "$IN/calls.vcf.gz" m1 "$T/applied.vcf.gz" 2> /dev/null
# Warm the page cache.
bgzip -dc "$IN/calls.vcf.gz" > /dev/null

bench_header
declare -A own
for t in 1 8; do
  own[$t]=$(best_fresh "$T/out.vcf.gz" ours "$t" "$IN/calls.vcf.gz" m1 "$T/out.vcf.gz")
  line "apply_varcal_1M_t${t}_vs_bcftools_filter" "${own[$t]}" "$(best_fresh "$T/peer.vcf.gz" peer "$t")"
done
s1=$(TP=100000/1000 best_fresh "$T/out.vcf.gz" ours 1 "$IN/calls.vcf.gz" m1 "$T/out.vcf.gz")
s8=$(TP=100000/1000 best_fresh "$T/out.vcf.gz" ours 8 "$IN/calls.vcf.gz" m1 "$T/out.vcf.gz")
echo "# speed-up from 1 to 8 threads: $(awk -v a="$s1" -v b="$s8" 'BEGIN { printf "%.2f", a / b }')x" \
  "(100 kb shards: $s1 s, $s8 s; default shards: ${own[1]} s, ${own[8]} s)"
args 8 "$IN/calls.vcf.gz" m1 "$T/out.vcf.gz"
r1=$(peak_mb "${ARGS[@]}")
args 8 "$IN/calls_4000000.vcf.gz" m4 "$T/out4.vcf.gz"
r4=$(peak_mb "${ARGS[@]}")
echo "# peak RSS at 8 threads: 1M records $r1 MiB, 4M records $r4 MiB"
