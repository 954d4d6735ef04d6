#!/usr/bin/env bash
# The driver's run loop against samtools: a stage that does nothing with the
# reads the walkers load (the hidden _null stage of driver_teststages) over
# the simulated ~30x whole-reference BAM of make_bam.sh (or $INPUT), on 1, 2,
# 4 and 8 threads, against `samtools view -c -@N` on the same BAM. Both read
# every record, unplaced ones included. Shards of the default 1 Mb, and of
# 100 kb.
# Prints "what ours_s peer_s ratio" per measurement (best of $RUNS runs) and
# the speed-up over one thread on standard error.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_build driver_teststages
driver="$BUILD/variant/test/driver_teststages"
big=${INPUT:-$(bench_bam)}
ref="$DATA/ref/ref.fa.gz"

bench_header
for param in 1000000/1000 100000/1000; do
  one=
  for t in 1 2 4 8; do
    ours=$(best "$driver" -t "$t" -r "$ref" -i "$big" --traverse_param "$param" --progress 0 --algo _null)
    peer=$(best samtools view -c -@"$t" "$big")
    line "driver_null_t${t}_shard${param%%/*}" "$ours" "$peer"
    [ -n "$one" ] || one=$ours
    echo "driver t=$t shard ${param%%/*}: speed-up $(awk -v a="$one" -v b="$ours" 'BEGIN { printf "%.2f", a / b }')" >&2
  done
done
# Start-up and close: the driver over 1 kb of D1 (Haplotyper in gvcf mode)
# on 1 and 8 threads, against samtools counting the same reads. On inputs
# of about a second of work this fixed cost weighs on every 1 -> 8 thread
# efficiency.
bench_driver
printf 'chr20_10M\t1500000\t1501000\n' > "$BENCH_DIR/startup_1kb.bed"
for t in 1 8; do
  ours=$(best "$DRIVER" -t "$t" --interval "$BENCH_DIR/startup_1kb.bed" -r "$ref" -i "$DATA/D1/D1.bam" --progress 0 \
    --algo Haplotyper --emit_mode gvcf --assemble_mode 5 "$BENCH_DIR/startup_1kb.g.vcf.gz")
  peer=$(best samtools view -c "$DATA/D1/D1.bam" chr20_10M:1500001-1501000)
  line "driver_startup_1kb_t$t" "$ours" "$peer"
done
rm -f "$BENCH_DIR"/startup_1kb.*
