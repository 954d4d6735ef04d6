#!/usr/bin/env bash
# Peak memory of both duplicate-marking passes against genome length: the
# 30x bench BAM, and a BAM of twice the genome at the same depth (the bench
# BAM's contigs plus a renamed copy of each holding the reads of another
# seed). Flat means the doubled genome peaks no higher. Each pass runs at
# 1 and 8 threads with the same shard length on both inputs (both have at
# least 11 shards, so 8 threads are busy on each).
# Prints "what long_MB short_MB ratio". Env: DUPS=1 uses the bench BAM with
# duplicates and Illumina-style names (built once, a long job).
# Usage: bench/dedup_memory.sh
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
if [ "${DUPS:-0}" = 1 ]; then
  SHORT=$(DUPS=1 "$BENCH_ROOT/bench/make_bam.sh")
  OTHER=$(DUPS=1 SEED=2 "$BENCH_ROOT/bench/make_bam.sh")
else
  SHORT=$(bench_bam)
  OTHER=$(SEED=2 "$BENCH_ROOT/bench/make_bam.sh")
fi
LONG=${SHORT%.bam}_x2.bam
if [ ! -s "$LONG.bai" ] || [ "$LONG.bai" -ot "$SHORT" ]; then
  work=$(mktemp -d "$BENCH_DIR/x2.XXXXXX")
  # The second seed's reads on "<contig>_b": header lines and the RNAME and
  # RNEXT fields renamed (RNEXT "=" stays), names prefixed so no template
  # name is shared with the first half.
  samtools view -h "$OTHER" | awk 'BEGIN { OFS = "\t" }
    /^@SQ/ { sub(/SN:[^\t]+/, "&_b") ; print; next }
    /^@/ { next }
    { $1 = "b" $1; $3 = $3 "_b"; if ($7 != "=" && $7 != "*") $7 = $7 "_b"; print }' > "$work/b.sam"
  samtools view -H "$SHORT" | grep -v '^@PG' > "$work/h.sam"
  grep '^@SQ' "$work/b.sam" > "$work/sq.sam"
  # One header: the short BAM's lines with the renamed contigs after its own.
  awk 'NR == FNR { sq = sq $0 "\n"; next } /^@SQ/ { last = FNR } { line[FNR] = $0 }
       END { for (i = 1; i <= FNR; ++i) { print line[i]; if (i == last) printf "%s", sq } }' \
    "$work/sq.sam" "$work/h.sam" > "$work/header.sam"
  { cat "$work/header.sam"; samtools view "$SHORT"; grep -v '^@' "$work/b.sam"; } |
    samtools view -b -@2 -o "$work/x2.bam" -
  samtools index "$work/x2.bam"
  mv "$work/x2.bam" "$LONG"
  mv "$work/x2.bam.bai" "$LONG.bai"
  rm -rf "$work"
fi
bench_tmpdir dedupmem
echo "# short $SHORT, long $LONG: $(samtools view -c "$SHORT") and $(samtools view -c "$LONG") reads" >&2

pass1() { "$DRIVER" -t "$2" -i "$1" --algo LocusCollector "$T/score_$2.txt.gz"; }
pass2() { "$DRIVER" -t "$2" -i "$1" --algo Dedup --score_info "$T/score_$2.txt.gz" --metrics "$T/m_$2.txt" "$T/out_$2.bam"; }
export -f pass1 pass2
export DRIVER T

echo "what long_MB short_MB ratio"
for t in 1 8; do
  # Pass 2 reads the score-info file that pass 1 wrote for the same input.
  s1=$(peak_mb bash -c "pass1 '$SHORT' $t"); s2=$(peak_mb bash -c "pass2 '$SHORT' $t")
  l1=$(peak_mb bash -c "pass1 '$LONG' $t"); l2=$(peak_mb bash -c "pass2 '$LONG' $t")
  awk -v a="$l1" -v b="$s1" -v t="$t" 'BEGIN { printf "dedup_pass1_t%d_peak_MB_x2_genome %d %d %.2f\n", t, a, b, a / b }'
  awk -v a="$l2" -v b="$s2" -v t="$t" 'BEGIN { printf "dedup_pass2_t%d_peak_MB_x2_genome %d %d %.2f\n", t, a, b, a / b }'
done
