#!/usr/bin/env bash
# CollectVCMetrics against picard CollectVariantCallingMetrics (THREAD_COUNT
# 1 and 8) on the shared call set of make_varcal_data.sh: 1 million records
# of 10 samples (GT:AD:DP, six INFO annotations) and its 2.9-million-record
# sites-only known file. Then our speed-up from 1 to 8 threads, and peak
# memory at 1 and 4 million records ("what ours_MB 1M_MB ratio").
# Picard runs once per measurement (minutes); ours best of RUNS.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
REF=$DATA/ref/ref.fa.gz
IN=$("$BENCH_ROOT/bench/make_varcal_data.sh" 4000000)
bench_tmpdir vc_metrics

KNOWN=$IN/known.vcf.gz CALLS4=$IN/calls_4000000.vcf.gz
# Picard refuses the shared set's negative QUALs (some poor calls have them):
# both sides time a copy with those set to 0.
CALLS=$T/calls.vcf.gz
bgzip -dc "$IN/calls.vcf.gz" | awk 'BEGIN { FS = OFS = "\t" } !/^#/ && $6 < 0 { $6 = 0 } 1' | bgzip -@4 > "$CALLS"
tabix -p vcf "$CALLS"
samtools dict "$REF" > "$T/ref.dict" 2>/dev/null

ours() { "$DRIVER" -t "$1" -r "$REF" --algo CollectVCMetrics -v "$2" -d "$KNOWN" "$T/ours"; }
peer() { PicardCommandLine CollectVariantCallingMetrics I="$CALLS" O="$T/peer" DBSNP="$KNOWN" \
           SEQUENCE_DICTIONARY="$T/ref.dict" THREAD_COUNT="$1"; }

bench_header
p1=$(elapsed peer 1)
t1=$(best ours 1 "$CALLS")
line "CollectVCMetrics_t1" "$t1" "$p1"
p8=$(elapsed peer 8)
t8=$(best ours 8 "$CALLS")
line "CollectVCMetrics_t8" "$t8" "$p8"
awk -v a="$t1" -v b="$t8" 'BEGIN { printf "speedup_1_to_8 %.3f %.3f %.2f\n", b, a, a / b }'
# The default 1 Mb shards cut the 10.6 Mb bench genome into 11 shards, at most
# 5.5x on 8 threads: the same with 100 kb shards, whose tables must not change.
tp() { "$DRIVER" -t "$1" --traverse_param 100000/1000 -r "$REF" --algo CollectVCMetrics -v "$CALLS" -d "$KNOWN" "$T/tp$1"; }
s1=$(best tp 1)
s8=$(best tp 8)
awk -v a="$s1" -v b="$s8" 'BEGIN { printf "speedup_1_to_8_100kb_shards %.3f %.3f %.2f\n", b, a, a / b }'
for f in variant_calling_summary_metrics variant_calling_detail_metrics; do
  cmp -s <(tail -n +2 "$T/tp1.$f") <(tail -n +2 "$T/tp8.$f") || { echo "$f differs between 1 and 8 threads" >&2; exit 1; }
  cmp -s <(tail -n +2 "$T/tp1.$f") <(tail -n +2 "$T/ours.$f") || { echo "$f differs between shard sizes" >&2; exit 1; }
done
rss() { peak_mb "$DRIVER" -t 8 -r "$REF" --algo CollectVCMetrics -v "$1" -d "$KNOWN" "$T/ours"; }
m1=$(rss "$IN/calls.vcf.gz")
m4=$(rss "$CALLS4")
echo "what ours_MB 1M_MB ratio"
awk -v a="$m4" -v b="$m1" 'BEGIN { printf "peak_rss_4M_vs_1M %d %d %.2f\n", a, b, a / b }'
