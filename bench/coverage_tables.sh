#!/usr/bin/env bash
# What CoverageMetrics' interval accounting, gene look-ups and summary tables
# cost: 200,000 intervals, three partitions and a generated 70,000-transcript
# gene table, against the same run with --omit_interval_stat and no gene
# list ("what full_s base_s ratio"); the time of close (the driver's "done"
# timer) and the merger's share of the wall time at 8 threads.
# Usage: bench/coverage_tables.sh [input.bam]   (default: the simulated 30x BAM)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
IN=${1:-$(bench_bam)}
REF=$DATA/ref/ref.fa.gz
bench_tmpdir covtables
echo "# input $IN" >&2

# 200,000 intervals of 30 bases spread evenly over the contigs.
awk -F'\t' '{ n[NR] = $1; l[NR] = $2; g += $2 } END { step = int(g / 200000); c = 0
  for (i = 1; i <= NR; i++) for (s = 0; s + 30 <= l[i] && c < 200000; s += step) { printf "%s\t%d\t%d\n", n[i], s, s + 30; c++ } }' \
  "$REF.fai" > "$T/targets.bed"
# 70,000 coding transcripts of 1 to 8 exons, in 35,000 genes.
awk -F'\t' 'BEGIN { srand(7) } { n[NR] = $1; l[NR] = $2 } END {
  for (t = 0; t < 70000; t++) { i = 1 + int(rand() * NR); s = int(rand() * (l[i] - 60000)); k = 1 + int(rand() * 8)
    st = ""; en = ""; fr = ""; p = s
    for (e = 0; e < k; e++) { b = p + int(rand() * 3000); x = b + 50 + int(rand() * 400); st = st b ","; en = en x ","; fr = fr "0,"; p = x }
    printf "0\tNM_%d\t%s\t+\t%d\t%d\t%d\t%d\t%d\t%s\t%s\t0\tG%d\tcmpl\tcmpl\t%s\n", t, n[i], s, p, s, p, k, st, en, int(t / 2), fr } }' \
  "$REF.fai" > "$T/refGene.txt"

run() { "$DRIVER" -t "$1" --temp_dir "$T" -r "$REF" -i "$IN" --interval "$T/targets.bed" --algo CoverageMetrics \
          --partition sample --partition library --partition readgroup "${@:2}" "$T/depth"; }
full() { run "$1" --gene_list "$T/refGene.txt"; }
base() { run "$1" --omit_interval_stat; }

echo "what full_s base_s ratio"
# The two runs of a thread count in alternation: a drift in the machine's
# speed hits both.
tables() { "$2" "$1"; }
for t in 1 8; do
  read -r f b < <(best_alternating tables "$t" full base)
  line "tables_t$t" "$f" "$b"
done
full 8 > /dev/null 2> "$T/timers.txt"
awk '/^done:/ { printf "# close %.3f s\n", $8 } /^execute:/ { e = $8 } /^CoverageMetrics::merge:/ { m = $8 }
     END { printf "# merger %.3f s of %.3f s wall at 8 threads (%.0f%%)\n", m, e, 100 * m / e }' "$T/timers.txt"
echo "# $(wc -l < "$T/depth.sample_interval_summary") interval lines, $(wc -l < "$T/depth.sample_gene_summary") gene lines"
