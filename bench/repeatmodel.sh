#!/usr/bin/env bash
# RepeatModel on simulated long reads (10-20 kb, Q20-Q40, ~30x over the whole
# bundled reference, repeat-length errors planted by the test tree's
# simulator, aligned with minimap2 -ax map-hifi) against bcftools mpileup
# -X pacbio-ccs on the same BAM, at 1 thread; the parallel efficiency from
# 1 to 8 threads (default and 250 kb shards); time per read base with 25 kb
# against 10 kb reads at equal depth (one contig); peak memory on the whole
# reference against one contig. Prints "what ours_s peer_s ratio".
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
mkdir -p "$BENCH_DIR"
REF="$DATA/ref/ref.fa.gz"

IN=$(bench_longread_bam 30x 30 10000 20000)
bench_tmpdir repeatmodel
echo "# input $IN: $(samtools view -c -@4 "$IN") records, $(stat -c %s "$IN") bytes" >&2

ours() { "$DRIVER" -t "$1" -r "$REF" -i "$2" ${SHARDS:+--traverse_param "$SHARDS/1000"} --algo RepeatModel "$T/model.txt"; }
peer() { bcftools mpileup --threads "$1" -X pacbio-ccs -f "$REF" -Ou -o /dev/null "$2"; }

bench_longread_scaling repeatmodel "$IN" -

# Peak memory: the whole reference against its reads on one contig.
samtools view -@4 -b -o "$T/one.bam" "$IN" chr20_10M && samtools index "$T/one.bam"
export -f ours
export DRIVER T REF
whole=$(peak_mb bash -c "ours 8 '$IN'")
one=$(peak_mb bash -c "ours 8 '$T/one.bam'")
awk -v a="$whole" -v o="$one" 'BEGIN { printf "repeatmodel_peak_MB_whole_vs_one_contig %d %d %.2f\n", a, o, a / o }'
# Beside each peak its genome length and contexts (detail lines): flanks of
# 0 and 3 bases over the same reads and over one contig's, at 1 thread (at 8
# the one contig's 3 shards keep 5 threads and their buffers idle); memory
# should follow the contexts, not the bases.
for ext in 0 3; do
  for bam in "$IN" "$T/one.bam"; do
    peak=$(peak_mb "$DRIVER" -t 1 -r "$REF" -i "$bam" --algo RepeatModel --repeat_extension "$ext" \
      --detail "$T/detail.txt" "$T/model.txt")
    bases=$(samtools idxstats "$bam" | awk '$3 > 0 { s += $2 } END { print s }')
    echo "repeatmodel_peak_MB flanks $ext: $peak MB, $bases reference bases with reads, $(wc -l < "$T/detail.txt") contexts"
  done
done
