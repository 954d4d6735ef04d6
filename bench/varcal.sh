#!/usr/bin/env bash
# VarCal on the 1,000,000-record, 10-sample call set of make_varcal_data.sh:
# the collection and labelling (the walk before close) at 8 threads against
# bcftools query of one INFO field over the same file, each close phase's time,
# and the peak resident bytes per datum. Prints "what ours_s peer_s ratio"
# lines, then the phases and the memory figure.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
IN=$("$BENCH_ROOT/bench/make_varcal_data.sh")
bench_tmpdir varcal_bench

run_varcal() {
  "$DRIVER" -t 8 ${TP:+--traverse_param "$TP"} -r "$IN/ref.fa" --algo VarCal --vcf "$IN/calls.vcf.gz" --var_type BOTH \
    --resource "$IN/truth.vcf.gz" --resource_param truth,training=true,truth=true,prior=15 \
    --resource "$IN/known.vcf.gz" --resource_param known,known=true,prior=2 \
    --annotation DP --annotation QD --annotation MQ --annotation FS --annotation SOR --annotation ReadPosRankSum \
    --max_iter 30 --tranches_file "$T/t.tranches" --plot_file "$T/p.plot" "$T/recal.vcf.gz"
}

# Warm the page cache.
bcftools query -f '%POS\t%INFO/DP\n' "$IN/calls.vcf.gz" > /dev/null

peer=$(best bcftools query -f '%POS\t%INFO/DP\n' "$IN/calls.vcf.gz")
t0=$(now)
run_varcal > /dev/null 2> "$T/log"
t1=$(now)
total=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
# The walk: the whole run less close (the jitter, then vqsr::recalibrate).
phase() { sed -nE 's/^([A-Za-z_:]+): [0-9]+ calls .* ([0-9.]+) real$/\1 \2/p' "$T/log"; }
close_s=$(phase | awk '$1 == "vqsr::recalibrate" { print $2 }')
walk=$(awk -v t="$total" -v c="${close_s:-0}" 'BEGIN { printf "%.6f", t - c }')
# The default 1 Mb shards cut the 10.6 Mb bench genome into 11 shards, two
# rounds for 8 threads: the walk again on 100 kb shards (same outputs).
cp "$T/t.tranches" "$T/t1m.tranches"
t0=$(now)
TP=100000/1000 run_varcal > /dev/null 2> "$T/log100k"
t1=$(now)
total=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
close100k=$(sed -nE 's/^vqsr::recalibrate: [0-9]+ calls .* ([0-9.]+) real$/\1/p' "$T/log100k")
walk100k=$(awk -v t="$total" -v c="${close100k:-0}" 'BEGIN { printf "%.6f", t - c }')
bench_header
line varcal_collect_1M_t8_vs_bcftools_query "$walk" "$peer"
line varcal_collect_1M_t8_100kb_shards_vs_bcftools_query "$walk100k" "$peer"
cmp -s "$T/t.tranches" "$T/t1m.tranches" || { echo "tranches differ between shard sizes" >&2; exit 1; }
echo "# close phases (wall seconds):"
phase | grep -E '^(vqsr::|VBEM::evaluateData|findCulprit)' | sed 's/^/#   /'
datums=$(awk '/^data size = / { print $4 }' "$T/log")
/usr/bin/time -f %M -o "$T/rss" bash -c "$(declare -f run_varcal); DRIVER=$DRIVER IN=$IN T=$T; run_varcal" > /dev/null 2>&1
kb=$(tail -1 "$T/rss")
echo "# datums $datums, peak RSS $((kb / 1024)) MiB, $(awk -v k="$kb" -v d="$datums" 'BEGIN { printf "%.1f", k * 1024 / d }') bytes per datum"
