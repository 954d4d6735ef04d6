#!/usr/bin/env bash
# --algo CNV calling against a panel: the simulated 30x BAM (seed 1) called
# against a panel of NORMALS (10) simulated 30x BAMs of other seeds, 100-base
# bins over every contig as targets, at -t 8, against `cnvkit.py batch in.bam
# -r ref.cnn -m amplicon --segment-method haar -p 8` with cnvkit's reference
# of the same normals and bins (both references built beforehand, untimed).
# Prints "what ours_s peer_s ratio", then as comments the peak resident size
# and the time of close (normalisation, segmentation, files) beside the
# traversal's.
# Usage: bench/cnv_call.sh [prepare]
#   prepare: only build the untimed inputs (normals, both references), kept
#   in BENCH_DIR, so that they need not be made while the bench lock is held.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
bench_tmpdir cnvcall
NORMALS=${NORMALS:-10}
REF=$DATA/ref/ref.fa.gz
CNVKIT=$(command -v cnvkit.py || echo /usr/lib/debian-med/bin/cnvkit.py)
[ -x "$CNVKIT" ] || { echo "cnvkit is needed (scripts/install-deps.sh)" >&2; exit 1; }
IN=$(bench_bam)
normals=()
for ((s = 2; s < 2 + NORMALS; s++)); do
  # The simulated BAMs share one sample name; each normal needs its own.
  n=$BENCH_DIR/cnv_normal_s$s.bam
  if [ ! -s "$n.bai" ]; then
    samtools addreplacerg -m overwrite_all -r "@RG\tID:n$s\tSM:n$s" -o "$n" "$(SEED=$s "$BENCH_ROOT/bench/make_bam.sh")"
    samtools index "$n"
  fi
  normals+=("$n")
done
# Both references of the normals, kept in P between runs; ours is made again
# when the driver is newer than it.
P=$BENCH_DIR/cnv_call_${NORMALS}normals
mkdir -p "$P"
if [ ! -s "$P/ref.fa.fai" ]; then
  bgzip -dc "$REF" > "$P/ref.fa"
  samtools faidx "$P/ref.fa"
fi
awk -F'\t' '{ for (s = 0; s + 100 <= $2; s += 100) printf "%s\t%d\t%d\tb%d\n", $1, s, s + 100, ++c }' "$P/ref.fa.fai" > "$T/bins.bed"
echo "# $(wc -l < "$T/bins.bed") bins, $NORMALS normals" >&2

inputs=()
for b in "${normals[@]}"; do inputs+=(-i "$b"); done
if [ ! -s "$P/pon.h5" ] || [ "$DRIVER" -nt "$P/pon.h5" ]; then
  "$DRIVER" -t 8 -r "$REF" "${inputs[@]}" --algo CNV --target "$T/bins.bed" --target_padding 0 --target_min_split -1 \
    --create_pon "$T/pon.h5" 2> "$T/pon.log" || { tail -3 "$T/pon.log" >&2; exit 1; }
  mv "$T/pon.h5" "$P/pon.h5"
fi
# cnvkit's reference by the steps its batch runs in amplicon mode (target
# coverage of each normal, then the reference with GC and repeat-mask
# correction, no edge correction); batch's own reference build ran out of
# memory on this machine.
if [ ! -s "$P/ref.cnn" ]; then
  for b in "${normals[@]}"; do
    cov=$P/$(basename "$b" .bam).targetcoverage.cnn
    [ -s "$cov" ] || OMP_NUM_THREADS=1 "$CNVKIT" coverage "$b" "$T/bins.bed" -p 1 -o "$cov" > "$T/cov.log" 2>&1 ||
      { tail -3 "$T/cov.log" >&2; exit 1; }
  done
  OMP_NUM_THREADS=1 "$CNVKIT" reference "$P"/*.targetcoverage.cnn -f "$P/ref.fa" --no-edge -o "$T/ref.cnn" \
    > "$T/ref.log" 2>&1 || { tail -3 "$T/ref.log" >&2; exit 1; }
  mv "$T/ref.cnn" "$P/ref.cnn"
fi
[ "${1:-}" = prepare ] && exit 0
cp "$P/pon.h5" "$P/ref.cnn" "$T/"

ours() { "$DRIVER" -t 8 -r "$REF" -i "$IN" --algo CNV --pon "$T/pon.h5" "$T/ours.seg"; }
peer() { OMP_NUM_THREADS=1 "$CNVKIT" batch "$IN" -r "$T/ref.cnn" -m amplicon --segment-method haar -p 8 -d "$T/out"; }

bench_header
line "cnv_call_30x_${NORMALS}normals_100bp_bins_t8_vs_cnvkit" "$(best ours)" "$(best peer)"
echo "# peak MB: ours $(peak_mb "$DRIVER" -t 8 -r "$REF" -i "$IN" --algo CNV --pon "$T/pon.h5" "$T/ours.seg"), cnvkit $(peak_mb env OMP_NUM_THREADS=1 "$CNVKIT" batch "$IN" -r "$T/ref.cnn" -m amplicon --segment-method haar -p 8 -d "$T/out")" >&2
# The traversal alone (the same counting, --create_coverage) against the
# whole calling run: the difference is close (normalisation, segmentation,
# files), which runs once per sample on one thread.
trav=$(best "$DRIVER" -t 8 -r "$REF" -i "$IN" --algo CNV --pon "$T/pon.h5" --create_coverage "$T/cov.tsv")
whole=$(best ours)
echo "# traversal ${trav}s, whole calling run ${whole}s, close $(awk -v a="$whole" -v b="$trav" 'BEGIN { printf "%.3f", a - b }')s" >&2
echo "# segments: ours $(($(wc -l < "$T/ours.seg") - 1))" >&2
