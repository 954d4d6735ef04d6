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

bench_longread_scaling corvanehp "$IN"
