#!/usr/bin/env bash
# CorvaneHP on the simulated long reads of bench/repeatmodel.sh (10-20 kb,
# Q20-Q40, ~30x over the whole bundled reference) against bcftools mpileup
# -X pacbio-ccs | bcftools call -mv on the same BAM, at 1 thread; the
# parallel efficiency from 1 to 8 threads (default and 250 kb shards); time
# per read base with 25 kb against 10 kb reads at equal depth (one contig).
# The repeat model comes from RepeatModel on the same BAM (not timed).
# Prints "what ours_s peer_s ratio".
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
REF="$DATA/ref/ref.fa.gz"
IN=$(bench_longread_bam 30x 30 10000 20000)
bench_tmpdir corvanehp
"$DRIVER" -t 8 -r "$REF" -i "$IN" --algo RepeatModel "$T/model.txt" 2> /dev/null

ours() {
  "$DRIVER" -t "$1" -r "$REF" -i "$2" ${SHARDS:+--traverse_param "$SHARDS/1000"} --algo CorvaneHP \
    --repeat_model "$T/model.txt" "$T/out.vcf.gz"
}
peer() { bcftools mpileup -X pacbio-ccs -f "$REF" "$2" 2> /dev/null | bcftools call -mv -Oz -o "$T/peer.vcf.gz"; }

bench_longread_scaling corvanehp "$IN" model.txt

# Heap allocations of one thread over chr20_10M from 1,000,001 to 1.5 and to
# 3 Mb: what the longer run adds per repeat site (the --repeat_stat lines)
# and per read; the bench reads carry no variants, so no record is written.
gcc -O2 -shared -fPIC -o "$T/malloc_count.so" bench/malloc_count.c
allocs() {  # allocs END: allocations, sites and reads of chr20_10M:1000001-END
  MALLOC_COUNT_OUT="$T/count.txt" LD_PRELOAD="$T/malloc_count.so" "$DRIVER" -t 1 --interval "chr20_10M:1000001-$1" \
    -r "$REF" -i "$IN" --algo CorvaneHP --repeat_model "$T/model.txt" --repeat_stat "$T/a.stat" "$T/a.vcf.gz" \
    > /dev/null 2>&1
  echo "$(cat "$T/count.txt") $(wc -l < "$T/a.stat") $(samtools view -c "$IN" "chr20_10M:1000001-$1")"
}
read -r y1 s1 r1 <<< "$(allocs 1500000)"
read -r y2 s2 r2 <<< "$(allocs 3000000)"
awk -v y1="$y1" -v s1="$s1" -v r1="$r1" -v y2="$y2" -v s2="$s2" -v r2="$r2" 'BEGIN {
  printf "allocations %d -> %d over sites %d -> %d, reads %d -> %d: %.4f per site, %.4f per read\n",
    y1, y2, s1, s2, r1, r2, (y2 - y1) / (s2 - s1), (y2 - y1) / (r2 - r1) }'
