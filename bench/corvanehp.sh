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

bench_header
t1=$(best ours 1 "$IN")
line corvanehp_t1 "$t1" "$(best peer 1 "$IN")"
t8=$(best ours 8 "$IN")
awk -v a="$t1" -v b="$t8" 'BEGIN { printf "corvanehp_efficiency_1_to_8 %.3f %.3f %.2f\n", b, a / 8, a / (8 * b) }'
# 1 Mb shards cut the reference into 11, two rounds for 8 threads; 250 kb
# shards show the stage's own scaling.
t1=$(SHARDS=250000 best ours 1 "$IN")
t8=$(SHARDS=250000 best ours 8 "$IN")
awk -v a="$t1" -v b="$t8" 'BEGIN { printf "corvanehp_efficiency_1_to_8_250kb_shards %.3f %.3f %.2f\n", b, a / 8, a / (8 * b) }'

# Equal depth on one contig: per-base time should not grow with read length.
L10=$(bench_longread_bam chr20_10M_10k 30 10000 10000 chr20_10M)
L25=$(bench_longread_bam chr20_10M_25k 30 25000 25000 chr20_10M)
b10=$(samtools view -@4 "$L10" | awk '{ s += length($10) } END { print s }')
b25=$(samtools view -@4 "$L25" | awk '{ s += length($10) } END { print s }')
s10=$(best ours 4 "$L10")
s25=$(best ours 4 "$L25")
awk -v a="$s25" -v b="$s10" -v x="$b25" -v y="$b10" \
  'BEGIN { printf "corvanehp_ns_per_base_25k_vs_10k %.3f %.3f %.2f\n", a / x * 1e9, b / y * 1e9, (a / x) / (b / y) }'
