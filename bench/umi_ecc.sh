#!/usr/bin/env bash
# UMI error correction by match. (1) Both duplicate-marking passes at -t 8
# (LocusCollector --umi_tag RX, distance 1, then Dedup) on an amplicon BAM:
# 40 amplicons of 2x150 bp pairs at 2,000x, 200 molecules each with a 10-base
# UMI (3 or more apart), 5% of the pairs carrying one UMI substitution; against
# PicardCommandLine UmiAwareMarkDuplicatesWithMateCigar
# MAX_EDIT_DISTANCE_TO_JOIN=1 on the same BAM, with the flagged reads of both
# compared. (2) The grouping of one cluster of 200,000 pairs (50,000 distinct
# UMIs) at 1 and 8 threads, by segment (12 bases) and by minimizer (30 bases),
# and packed Hamming comparisons per second (bench/umi_ecc_bench.cpp).
# Prints "what ours_s peer_s ratio". Usage: bench/umi_ecc.sh (RUNS: 1)
set -euo pipefail
RUNS=${RUNS:-1}
. "$(dirname "$0")/lib.sh"
bench_driver
bench_tmpdir umi_ecc
echo "# machine shared with other jobs: figures are indicative" >&2

# The amplicon BAM: both reads of an amplicon's pairs at fixed ends.
IN=$T/amplicon.bam
{
  printf '@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr20_10M\tLN:3000000\n@RG\tID:A\tSM:s\tLB:l\n'
  for a in $(seq 0 39); do
    start=$((100001 + a * 50000))
    samtools faidx "$DATA/ref/ref.fa.gz" "chr20_10M:$start-$((start + 299))" | tail -n +2 | tr -d '\n'
    echo " $start"
  done | awk -v seed=67 'BEGIN { srand(seed); split("A C G T", b, " ") }
    function umi(   s, i) { s = ""; for (i = 0; i < 10; i++) s = s b[int(rand() * 4) + 1]; return s }
    function dist(x, y,   d, i) { d = 0; for (i = 1; i <= 10; i++) d += substr(x, i, 1) != substr(y, i, 1); return d }
    function qual(   s, i) { s = ""; for (i = 0; i < 150; i++) s = s substr("FK:,", int(rand() * 4) + 1, 1); return s }
    {
      seq = $1; pos = $2 + 0
      # True UMIs 3 or more apart, so that both tools form the same groups.
      for (m = 0; m < 200; m++) { do { mol[m] = umi(); ok = 1; for (o = 0; o < m && ok; o++) ok = dist(mol[m], mol[o]) >= 3 } while (!ok) }
      for (p = 0; p < 2000; p++) {
        u = mol[int(rand() * 200)]
        if (rand() < 0.05) { k = int(rand() * 10) + 1; c = substr(u, k, 1); do n = b[int(rand() * 4) + 1]; while (n == c)
                             u = substr(u, 1, k - 1) n substr(u, k + 1) }
        # One quality string for both ends: the peer scores a pair by one end.
        name = "a" NR "_" p; q = qual()
        printf "%s\t99\tchr20_10M\t%d\t60\t150M\t=\t%d\t300\t%s\t%s\tRG:Z:A\tMC:Z:150M\tRX:Z:%s\n", name, pos, pos + 150,
               substr(seq, 1, 150), q, u
        printf "%s\t147\tchr20_10M\t%d\t60\t150M\t=\t%d\t-300\t%s\t%s\tRG:Z:A\tMC:Z:150M\tRX:Z:%s\n", name, pos + 150, pos,
               substr(seq, 151, 150), q, u
      }
    }'
} | samtools sort -@4 -o "$IN" - && samtools index "$IN"
echo "# amplicon input: $(samtools view -c "$IN") records" >&2

ours() { "$DRIVER" -t 8 -i "$IN" --algo LocusCollector --umi_tag RX "$T/s.txt.gz" &&
         "$DRIVER" -t 8 -i "$IN" --algo Dedup --score_info "$T/s.txt.gz" "$T/ours.bam"; }
peer() { PicardCommandLine UmiAwareMarkDuplicatesWithMateCigar I="$IN" O="$T/picard.bam" M="$T/m.txt" \
           UMI_METRICS="$T/u.txt" UMI_TAG_NAME=RX MAX_EDIT_DISTANCE_TO_JOIN=1 VALIDATION_STRINGENCY=SILENT QUIET=true; }
export -f ours peer
export DRIVER IN T

bench_header
line umi_ecc_dedup_both_passes_t8_vs_picard_umiaware "$(best ours)" "$(best peer)"
flagged() { samtools view -f 0x400 "$1" | awk '{ print $1 "/" int($2 / 64) % 4 }' | sort; }
flagged "$T/ours.bam" > "$T/ours.txt"
flagged "$T/picard.bam" > "$T/picard.txt"
echo "# reads flagged: ours $(wc -l < "$T/ours.txt"), picard $(wc -l < "$T/picard.txt"), flagged by one only" \
  "$(comm -3 "$T/ours.txt" "$T/picard.txt" | wc -l)" >&2

g++ -O2 -std=c++17 -Ivariant/src bench/umi_ecc_bench.cpp "$BUILD"/variant/libqdriver.a "$BUILD"/variant/libqreaddata.a \
  "$BUILD"/variant/libqbase.a -lhts -llmdb -llapack -lblas -ldeflate -lz -lssl -lcrypto -lpthread -o "$T/umi_ecc_bench"
"$T/umi_ecc_bench"
