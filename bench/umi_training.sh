#!/usr/bin/env bash
# The UMI error-model training of the first pass (LocusCollector --consensus
# --umi_tag RX) against the same pass without it, at 8 threads, on a deep
# fixture (16 windows at ~2,500x, families of 1-8 copies) and on the 30x bench
# BAM with UMIs; the depth pass (its own timer) against samtools depth -a on
# the same reads at 1 thread; parallel efficiency from 1 to 8 threads; peak
# memory per training site on fixtures of 4 and 16 windows.
# Usage: bench/umi_training.sh   (RUNS defaults to 1)
set -euo pipefail
RUNS=${RUNS:-1}
. "$(dirname "$0")/lib.sh"
bench_driver
bench_tmpdir umi_training
deep() {
  local n=$1 bam="$BENCH_DIR/umi_training_$1w.bam"
  mkdir -p "$BENCH_DIR"
  if [ ! -s "$bam.bai" ]; then
    python3 "$BENCH_ROOT/bench/umi_training_fixture.py" "$DATA/ref/ref.fa.gz" "$DATA/D1/D1.bam" "$n" |
      samtools sort -@4 -o "$bam" - 2>/dev/null
    samtools index "$bam"
  fi
  echo "$bam"
}
DEEP=$(deep 16)
SMALL=$(deep 4)
BAM30=$(UMIS=1 "$BENCH_ROOT/bench/make_bam.sh")
echo "# deep $DEEP: $(samtools view -c "$DEEP") reads; 30x $BAM30; machine shared with other jobs" >&2

cons() { "$DRIVER" -t "$1" -i "$2" --algo LocusCollector --consensus --umi_tag RX "$T/c$1.txt.gz"; }
plain() { "$DRIVER" -t "$1" -i "$2" --algo LocusCollector --umi_tag RX "$T/p$1.txt.gz"; }
cons_deep() { cons "$1" "$DEEP"; }
plain_deep() { plain "$1" "$DEEP"; }
cons_30x() { cons "$1" "$BAM30"; }
plain_30x() { plain "$1" "$BAM30"; }
st_depth() { samtools depth -a "$DEEP" >/dev/null; }
export -f cons plain cons_deep plain_deep cons_30x plain_30x st_depth
export DRIVER DEEP BAM30 T

bench_header
line umi_training_deep_t8_vs_no_consensus "$(best cons_deep 8)" "$(best plain_deep 8)"
line umi_training_30x_t8_vs_no_consensus "$(best cons_30x 8)" "$(best plain_30x 8)"
# The depth pass's own real time at 1 thread, from the run's timer lines;
# the best of RUNS, as for the peer.
depth_s=$(for _ in $(seq "$RUNS"); do
  "$DRIVER" -t 1 -i "$DEEP" --algo LocusCollector --consensus --umi_tag RX "$T/d.txt.gz" 2>&1 >/dev/null |
    awk '$1 == "LocusDepthCount::accum:" { print $(NF - 1) }'
done | sort -g | head -1)
line umi_training_depth_pass_t1_vs_samtools_depth "$depth_s" "$(best st_depth)"
bench_t1_t8 umi_training_deep cons_deep -
# Memory grows with the training sites, not with the genome.
sites() { "$DRIVER" -t 8 -i "$1" --algo LocusCollector --consensus --umi_tag RX --debug 2 "$T/s.txt.gz" 2>&1 >/dev/null |
  grep -c '^ecoli_MG1655:[0-9]*	 depth'; }
m16=$(peak_mb "$DRIVER" -t 8 -i "$DEEP" --algo LocusCollector --consensus --umi_tag RX "$T/m.txt.gz")
m4=$(peak_mb "$DRIVER" -t 8 -i "$SMALL" --algo LocusCollector --consensus --umi_tag RX "$T/m.txt.gz")
s16=$(sites "$DEEP")
s4=$(sites "$SMALL")
awk -v a="$m4" -v b="$m16" -v s="$s4" -v t="$s16" \
  'BEGIN { printf "# peak %d MB at %d sites, %d MB at %d sites: %.0f bytes per site\n", a, s, b, t, (b - a) * 1048576 / (t - s + 1) }' >&2
