#!/usr/bin/env bash
# Applying a recalibration table: --algo ReadWriter over the 30x bench BAM
# with --qual_cal (a table made from the same BAM) against the same run
# without it, at 1 and 8 threads; then the load of a synthetic 16-read-group
# table (the "ReadQualCal::delayed_init" timer) at 8 threads against 1.
# Usage: bench/qualcal_apply.sh
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
IN=$(bench_bam)
REF=$DATA/ref/ref.fa.gz
bench_tmpdir qualcal_apply
echo "# input $IN: $(stat -c %s "$IN") bytes; machine shared with other jobs" >&2

"$DRIVER" -t 8 -r "$REF" -i "$IN" --algo QualCal "$T/sim.table" 2>/dev/null
plain() { "$DRIVER" -t "$1" -r "$REF" -i "$IN" --algo ReadWriter "$T/plain.bam"; }
ours() { "$DRIVER" -t "$1" -r "$REF" -i "$IN" --qual_cal "$T/sim.table" --algo ReadWriter "$T/ours.bam"; }

bench_header
for t in 1 8; do
  p=$(best plain "$t")
  o=$(best ours "$t")
  line "qual_cal_readwriter_t${t}_vs_without" "$o" "$p"
done

# 16 read groups, each with quality rows, context rows and a thousand cycles
# per quality: the dense tables are built one read group per pool task.
python3 - "$T/big.table" <<'PY'
import random, sys
random.seed(5)
rgs = ["rg%02d" % i for i in range(16)]
rt0, rt1, rt2 = [], [], []
for g in rgs:
    rt0 += ["%s\t%s\t0\t%s\t100000000\t%d.00" % (g, e, q, random.randint(100, 9000)) for e, q in (("M", 30), ("I", 45), ("D", 45))]
    for e, quals, k in (("M", range(10, 60, 2), 2), ("I", [45], 3), ("D", [45], 3)):
        for q in quals:
            rt1.append("%s\t%d\t%s\t0\t1000000\t%d.00" % (g, q, e, random.randint(1, 5000)))
            for c in range(4 ** k):
                ctx = "".join("ACGT"[(c >> 2 * j) & 3] for j in range(k))
                rt2.append("%s\t%d\t%s\tContext\t%s\t0\t50000\t%d.00" % (g, q, ctx, e, random.randint(0, 300)))
            for cyc in range(-500, 501):
                if cyc:
                    rt2.append("%s\t%d\t%d\tCycle\t%s\t0\t5000\t%d.00" % (g, q, cyc, e, random.randint(0, 30)))
with open(sys.argv[1], "w") as f:
    f.write("#:QUANDREL_QCAL_TABLE.V1:5\n#:QUANDREL_QCAL_TABLE:2:0;\n#:QUANDREL_QCAL_TABLE:Arguments:\nt\n\n")
    f.write("#:QUANDREL_QCAL_TABLE:3:0\n#:QUANDREL_QCAL_TABLE:Quantized:\nt\n\n")
    for name, cols, rows in (("RecalTable0", 6, rt0), ("RecalTable1", 6, rt1), ("RecalTable2", 8, rt2)):
        f.write("#:QUANDREL_QCAL_TABLE:%d:%d\n#:QUANDREL_QCAL_TABLE:%s:\nt\n" % (cols, len(rows), name))
        f.write("".join(r + "\n" for r in rows) + "\n")
PY
# Seconds of the load, from the timer report; best of RUNS.
load_s() {
  local b= t _
  for _ in $(seq "$RUNS"); do
    t=$("$DRIVER" -t "$1" -r "$REF" -i "$DATA/D1/D1.bam" --interval chr20_10M:1-2 --qual_cal "$T/big.table" \
          --algo ReadWriter "$T/load.bam" 2>&1 | awk '$1 == "ReadQualCal::delayed_init:" { print $(NF - 1) }')
    b=$(awk -v t="$t" -v b="$b" 'BEGIN { print (b == "" || t < b) ? t : b }')
  done
  echo "$b"
}
l1=$(load_s 1)
l8=$(load_s 8)
line qual_cal_load_16rg_t8_vs_t1 "$l8" "$l1"
