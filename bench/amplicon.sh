#!/usr/bin/env bash
# Primer trimming and barcode correction.
# 1. ReadWriter with TrimPrimerReadTransform,clip=soft against samtools
#    ampliconclip --soft-clip --both-ends on the same reads, at 1 thread and
#    all cores. The panel is cut from D1's own templates (primers of 20 bases)
#    so that many reads match; unmatched reads are kept like samtools does.
# 2. CorrectBarcodeReadTransform against a 737,000-barcode whitelist (16
#    bases), one read in ten off by one base; "peer" is the same ReadWriter
#    run without the filter, on D1 and on D2. Also the peak memory of both runs.
# 3. Edit-distance comparisons per second on one core (16-base barcodes).
# Usage: bench/amplicon.sh [input.bam]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
IN=${1:-$DATA/D1/D1.bam}
REF=$DATA/ref/ref.fa.gz
ALL=$(nproc)
bench_tmpdir amplicon

# Panel: forward reads of proper pairs whose templates do not overlap the
# previous amplicon.
samtools view -f 0x22 -F 0x914 "$IN" | awk -v OFS='\t' '
  $9 >= 100 && $9 <= 1000 { s = $4 - 1; e = s + $9;
    if ($3 != c || s > last + 10) { print $3, s, e, "a", "b", "c", s + 20, e - 20; c = $3; last = e } }' \
  > "$T/panel.txt"
awk -v OFS='\t' '{ print $1, $2, $7, "L", 0, "+"; print $1, $8, $3, "R", 0, "-" }' "$T/panel.txt" > "$T/primers.bed"
echo "# $(wc -l < "$T/panel.txt") amplicons, $(samtools view -c "$IN") reads; machine shared with other developers" >&2

bench_header
for n in 1 "$ALL"; do
  ours() {
    "$DRIVER" -t "$n" -r "$REF" -i "$IN" --read_filter \
      "TrimPrimerReadTransform,amplicon_table=$T/panel.txt,clip=soft,discard_unmatched=0" \
      --algo ReadWriter "$T/ours.bam"
  }
  peer() {
    # -@N as the target states it (samtools then runs N threads besides its own).
    samtools ampliconclip --soft-clip --both-ends --no-PG -@ "$n" -b "$T/primers.bed" \
      -o "$T/peer.bam" "$IN"
  }
  line "trim_primer_soft_t$n" "$(best ours)" "$(best peer)"
done
# Same positions and CIGARs for the reads matched to an amplicon (samtools
# also clips reads whose templates match no amplicon).
diffs=$(join -j1 <(samtools view "$T/ours.bam" | grep -w "ZA:Z:[0-9]*" | awk '{ print $1 "_" $2, $4, $6 }' | sort) \
             <(samtools view "$T/peer.bam" | awk '{ print $1 "_" $2, $4, $6 }' | sort) |
        awk '$2 != $4 || $3 != $5' | wc -l)
echo "# records whose position or CIGAR differ from samtools: $diffs" >&2

# Barcodes.
awk 'BEGIN { srand(7); split("A C G T", b, " ");
  while (n < 737000) { s = ""; for (i = 0; i < 16; i++) s = s b[int(rand() * 4) + 1];
    if (!(s in seen)) { seen[s] = 1; print s; n++ } } }' > "$T/wl.txt"
# On D1 the list's set-up outweighs the reads; D2 (five times the reads) shows
# the per-read cost too.
for bc_in in "$IN" "$DATA/D2/D2.bam"; do
  tag=$(basename "$bc_in" .bam)
  samtools view -h "$bc_in" | awk -v OFS='\t' 'BEGIN { srand(9) }
    FNR == NR { wl[n++] = $1; next }
    /^@/ { print; next }
    { code = wl[int(rand() * n)];
      if (rand() < 0.1) { p = int(rand() * 16) + 1; code = substr(code, 1, p - 1) "N" substr(code, p + 1) }
      print $0, "CR:Z:" code }' "$T/wl.txt" - | samtools view -b -o "$T/bc.bam" -
  samtools index "$T/bc.bam"
  PLAIN=("$DRIVER" -t "$ALL" -r "$REF" -i "$T/bc.bam" --algo ReadWriter "$T/plain.bam")
  CORRECTED=("$DRIVER" -t "$ALL" -r "$REF" -i "$T/bc.bam" --read_filter "CorrectBarcodeReadTransform,whitelist=$T/wl.txt"
             --algo ReadWriter "$T/cb.bam")
  plain() { "${PLAIN[@]}"; }
  corrected() { "${CORRECTED[@]}"; }
  line "correct_barcode_${tag}_t$ALL" "$(best corrected)" "$(best plain)"
  echo "# $tag peak MiB: with barcodes $(peak_mb "${CORRECTED[@]}"), without $(peak_mb "${PLAIN[@]}"), whitelist file $(( $(stat -c %s "$T/wl.txt") / 1048576 ))" >&2
done

bench_compile bench/edit_distance_bench.cpp "$T/edit_distance_bench"
"$T/edit_distance_bench"
