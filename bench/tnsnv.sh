#!/usr/bin/env bash
# TNsnv: building the stage's tables (the "algo_cache_init" timer of a run
# on DS1; it should stay under 0.5 s), and joining shard files against cat
# of the same files, with the stage's peak memory over many shards.
# Usage: bench/tnsnv.sh
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
bench_build algo_tests
bench_tmpdir tnsnv
REF=$DATA/ref/ref.fa.gz
echo "# machine shared with other jobs" >&2

cache_init() {
  "$DRIVER" -t 4 -r "$REF" -i "$DATA/DS1/tumor.bam" -i "$DATA/DS1/normal.bam" --algo TNsnv \
    --tumor_sample DS1_TUMOR --normal_sample DS1_NORMAL "$T/out.vcf.gz" 2>&1 >/dev/null |
    awk '/algo_cache_init:/ { for (i = 1; i < NF; i++) if ($(i + 1) == "real") { print $i; exit } }'
}

bench_header
best_init=
for _ in $(seq "$RUNS"); do
  t=$(cache_init)
  best_init=$(awk -v t="$t" -v b="$best_init" 'BEGIN { print (b == "" || t < b) ? t : b }')
done
line tnsnv_algo_cache_init_vs_0.5s "$best_init" 0.5
"$BUILD/variant/test/algo_tests" --gtest_also_run_disabled_tests --gtest_filter='TNsnvOutputTest.DISABLED_JoinSpeed' |
  grep -E '^(tnsnv_join|# peak)'
