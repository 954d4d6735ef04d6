#!/usr/bin/env bash
# Dedup consensus with the read-pair realignment at 8 threads on a deep
# fixture of overlapping mates in which one molecule in ten carries a
# deletion that its first read clips (the groups the realignment works on),
# against the same run with skip_overlap_consensus set (no realignment), and
# with the scalar Smith-Waterman engine (swimpl=orig) against the default
# vector engine; the engines' cells per second at one thread.
# Usage: bench/umi_realign.sh   (RUNS defaults to 1; WINDOWS to 4)
set -euo pipefail
RUNS=${RUNS:-1}
WINDOWS=${WINDOWS:-4}
. "$(dirname "$0")/lib.sh"
bench_driver
bench_tmpdir umi_realign
DEEP="$BENCH_DIR/umi_realign_${WINDOWS}w.bam"
if [ ! -s "$DEEP.bai" ]; then
  mkdir -p "$BENCH_DIR"
  python3 "$BENCH_ROOT/bench/umi_realign_fixture.py" "$DATA/ref/ref.fa.gz" "$DATA/D1/D1.bam" "$WINDOWS" |
    samtools sort -@4 -o "$DEEP" - 2>/dev/null
  samtools index "$DEEP"
fi
echo "# deep $DEEP: $(samtools view -c "$DEEP") reads; $(uptime)" >&2
"$DRIVER" -t 8 -i "$DEEP" --algo LocusCollector --consensus --umi_tag RX "$T/cons.txt.gz" 2>/dev/null

cons() { "$DRIVER" -t "$1" -r "$DATA/ref/ref.fa.gz" -i "$DEEP" --algo Dedup --score_info "$T/cons.txt.gz" "$T/c.bam" 2>/dev/null; }
skip() { skip_overlap_consensus=1 cons "$1"; }
scalar() { swimpl=orig cons "$1"; }
export -f cons skip scalar
export DRIVER DEEP T DATA

bench_header
line umi_realign_deep_t8_vs_skip_overlap_consensus "$(best cons 8)" "$(best skip 8)"
line umi_realign_deep_t8_vector_vs_scalar_engine "$(best cons 8)" "$(best scalar 8)"
# Records that the realignment changed (debug lines of one run), and the
# alignments per common reference and per record from the run's counters.
debug_local_realign=1 "$DRIVER" -t 8 -r "$DATA/ref/ref.fa.gz" -i "$DEEP" --algo Dedup --score_info "$T/cons.txt.gz" \
  "$T/d.bam" 2>&1 >/dev/null | awk '
  /\(updated/ { n++; if (/\*\)/) f++ }
  /^umi_common_ref:/ { refs = $2 } /^umi_common_ref_sw:/ { rsw = $2 }
  /^umi_record_realign:/ { recs = $2 } /^umi_record_sw:/ { csw = $2 } /^umi_padded_sw:/ { all = $2 } /^umi_padded_sw_redone:/ { redone = $2 }
  /^umi_padded_sw_reused:/ { reused = $2 }
  END {
    printf "# realigned records %d, merged records refused %d\n", n, f
    if (refs) printf "# alignments per common reference %.2f (%d references)\n", rsw / refs, refs
    if (recs) printf "# alignments per consensus record %.2f (%d records); padded alignments in all %d, redone with the full anchors %d, results of earlier calls reused %d\n", csw / recs, recs, all, redone, reused
  }' >&2
# Cells per second of the padded alignments' engine calls at one thread:
# the default vector engine and the scalar one.
rate() {
  env ${1:+swimpl=$1} debug_local_realign=1 "$DRIVER" -t 1 -r "$DATA/ref/ref.fa.gz" -i "$DEEP" --algo Dedup \
    --score_info "$T/cons.txt.gz" "$T/r.bam" 2>&1 >/dev/null |
    awk '/^umi_padded_sw_cells:/ { c = $2 } /^umi_padded_sw_engine:/ { s = $(NF - 1) } END { if (s > 0) printf "%.0f\n", c / s }'
}
vec=$(rate "")
sca=$(rate orig)
echo "# padded alignment cells per second at -t 1: vector $vec, scalar $sca ($(awk -v a="$vec" -v b="$sca" 'BEGIN { if (b > 0) printf "%.2fx", a / b }'))" >&2
