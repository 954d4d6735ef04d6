#!/usr/bin/env bash
# The allelic model of --algo TNcnv from files (no reads): SNP segmentation,
# joint segments, both chains with the merging passes and the result files,
# on simulated tumour het sites and targets (bench/tncnv_close_data.py).
# Prints "what ours_s peer_s ratio":
#   close_100k_t8_vs_t1: 100,000 sites and 20,000 targets at -t 8 against -t 1
#     (the issue asks 0.33 or less; the files must be the same bytes);
#   close_100k_vs_50k: -t 1 at 100,000 sites against 50,000 (asked: 2.5 or
#     less);
# and the peak RSS of each run.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
bench_tmpdir tncnvclose
RUNS=${RUNS:-1}
for n in 50000 100000; do
  mkdir -p "$T/$n"
  /usr/bin/python3 bench/tncnv_close_data.py "$T/$n" "$n" 20000
done
# run SITES THREADS OUTPUT (a script, so that /usr/bin/time can run it too)
cat > "$T/run" <<RUN
#!/usr/bin/env bash
exec "$DRIVER" -r "$DATA/ref/ref.fa.gz" -t "\$2" --interval "$T/\$1/t.bed" --algo TNcnv --tumor_sample TUMOR \\
  --normal_sample NORMAL --tan_normal "$T/\$1/t.tsv" --cnv "$T/\$1/t.seg" --tumor_het "$T/\$1/tumor.het" "\$3"
RUN
chmod +x "$T/run"
run() { "$T/run" "$@"; }
echo "# load: $(uptime)"
t1=$(best run 100000 1 "$T/a")
t8=$(best run 100000 8 "$T/b")
t50=$(best run 50000 1 "$T/c")
for s in .seg .af.param .cr.param; do
  cmp "$T/a$s" "$T/b$s" || { echo "-t 1 and -t 8 differ in $s" >&2; exit 1; }
done
bench_header
line close_100k_t8_vs_t1 "$t8" "$t1"
line close_100k_vs_50k "$t1" "$t50"
echo "# peak RSS MiB: 100k -t 1 $(peak_mb "$T/run" 100000 1 "$T/d"), 100k -t 8 $(peak_mb "$T/run" 100000 8 "$T/e"), 50k -t 1 $(peak_mb "$T/run" 50000 1 "$T/f")"
echo "# load after: $(uptime)"
