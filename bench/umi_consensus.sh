#!/usr/bin/env bash
# Dedup in consensus mode (score-info with error models from LocusCollector
# --consensus) at 8 threads on the deep UMI fixture (16 windows at ~2,500x,
# families of 1-8 copies), against the samtools collate | fixmate | sort |
# markdup --barcode-tag RX pipeline on the same input and against Dedup's own
# survivor mode (score-info without models); parallel efficiency 1 to 8.
# Usage: bench/umi_consensus.sh   (RUNS defaults to 1)
set -euo pipefail
RUNS=${RUNS:-1}
. "$(dirname "$0")/lib.sh"
bench_driver
bench_tmpdir umi_consensus
DEEP="$BENCH_DIR/umi_training_16w.bam"
if [ ! -s "$DEEP.bai" ]; then
  mkdir -p "$BENCH_DIR"
  python3 "$BENCH_ROOT/bench/umi_training_fixture.py" "$DATA/ref/ref.fa.gz" "$DATA/D1/D1.bam" 16 |
    samtools sort -@4 -o "$DEEP" - 2>/dev/null
  samtools index "$DEEP"
fi
echo "# deep $DEEP: $(samtools view -c "$DEEP") reads; machine shared with other jobs" >&2
"$DRIVER" -t 8 -i "$DEEP" --algo LocusCollector --consensus --umi_tag RX "$T/cons.txt.gz" 2>/dev/null
"$DRIVER" -t 8 -i "$DEEP" --algo LocusCollector --umi_tag RX "$T/plain.txt.gz" 2>/dev/null

cons() { "$DRIVER" -t "$1" -r "$DATA/ref/ref.fa.gz" -i "$DEEP" --algo Dedup --score_info "$T/cons.txt.gz" "$T/c.bam" 2>/dev/null; }
plain() { "$DRIVER" -t "$1" -i "$DEEP" --algo Dedup --score_info "$T/plain.txt.gz" "$T/p.bam" 2>/dev/null; }
st() {
  samtools collate -@8 -O "$DEEP" "$T/col" | samtools fixmate -@8 -m - - | samtools sort -@8 - 2>/dev/null |
    samtools markdup -@8 --barcode-tag RX - "$T/s.bam"
}
export -f cons plain st
export DRIVER DEEP T DATA

bench_header
line umi_consensus_deep_t8_vs_samtools_markdup "$(best cons 8)" "$(best st)"
line umi_consensus_deep_t8_vs_survivor_mode "$(best cons 8)" "$(best plain 8)"
bench_t1_t8 umi_consensus_deep cons cons.txt.gz cons.txt.gz.tbi
# How busy the consensus batches keep the threads (their summed run time over
# the wall time of the consensus steps).
for t in 1 8; do
  "$DRIVER" -t "$t" -r "$DATA/ref/ref.fa.gz" -i "$DEEP" --algo Dedup --score_info "$T/cons.txt.gz" --debug 1 "$T/d.bam" \
    2>&1 >/dev/null | grep "consensus batches" | sed "s/^/# -t $t: /" >&2
done
echo "# load: $(cat /proc/loadavg)" >&2
