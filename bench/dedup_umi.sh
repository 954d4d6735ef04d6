#!/usr/bin/env bash
# Both duplicate-marking passes in UMI mode (LocusCollector --umi_tag RX
# --umi_ecc_dist 0, then Dedup, -t 8) over a 30x bench BAM with UMI families,
# against the same passes without UMIs on the same BAM and against the
# samtools pipeline collate | fixmate -m | sort | markdup --barcode-tag RX;
# parallel efficiency of each UMI pass from 1 to 8 threads (t1 / (8 t8));
# peak memory against the run without UMIs.
# SHARDS=<length> runs every pass of ours with shards of that length (the
# default 1 Mb gives the bench BAM 11 shards, which caps 8 threads at 11/16).
# Usage: bench/dedup_umi.sh   (RUNS defaults to 1)
set -euo pipefail
RUNS=${RUNS:-1}
. "$(dirname "$0")/lib.sh"
bench_driver
IN=$(UMIS=1 "$BENCH_ROOT/bench/make_bam.sh")
bench_tmpdir dedup_umi
echo "# input $IN: $(stat -c %s "$IN") bytes; machine shared with other jobs" >&2

umi1() { "$DRIVER" -t "$1" ${SHARDS:+--traverse_param "$SHARDS/1000"} -i "$IN" --algo LocusCollector --umi_tag RX --umi_ecc_dist 0 "$T/u$1.txt.gz"; }
umi2() { "$DRIVER" -t "$1" ${SHARDS:+--traverse_param "$SHARDS/1000"} -i "$IN" --algo Dedup --score_info "$T/u$1.txt.gz" "$T/umi$1.bam"; }
plain1() { "$DRIVER" -t "$1" ${SHARDS:+--traverse_param "$SHARDS/1000"} -i "$IN" --algo LocusCollector "$T/p$1.txt.gz"; }
plain2() { "$DRIVER" -t "$1" ${SHARDS:+--traverse_param "$SHARDS/1000"} -i "$IN" --algo Dedup --score_info "$T/p$1.txt.gz" "$T/plain$1.bam"; }
umiboth() { umi1 "$1" && umi2 "$1"; }
plainboth() { plain1 "$1" && plain2 "$1"; }
stpipe() {
  samtools collate -@8 -O "$IN" "$T/collate" | samtools fixmate -@8 -m - - | samtools sort -@8 -T "$T/sort" - |
    samtools markdup -@8 --barcode-tag RX --write-index - "$T/st.bam"
}
export -f umi1 umi2 plain1 plain2 umiboth plainboth stpipe
export DRIVER IN T SHARDS

bench_header
ours=$(best umiboth 8)
line dedup_umi_both_passes_t8_vs_no_umi "$ours" "$(best plainboth 8)"
line dedup_umi_both_passes_t8_vs_samtools_pipeline "$ours" "$(best stpipe)"
bench_t1_t8 dedup_umi1 umi1 -
bench_t1_t8 dedup_umi2 umi2 u1.txt.gz u1.txt.gz.tbi
echo "# duplicates flagged: UMI $(samtools view -c -f 0x400 "$T/umi8.bam"), without UMIs" \
  "$(samtools view -c -f 0x400 "$T/plain8.bam"), samtools $(samtools view -c -f 0x400 "$T/st.bam")" >&2
m_umi=$(peak_mb bash -c "umi2 8")
m_plain=$(peak_mb bash -c "plain2 8")
awk -v o="$m_umi" -v p="$m_plain" 'BEGIN { printf "dedup_umi_pass2_peak_MB_vs_no_umi %d %d %.2f\n", o, p, o / p }'
# Counting allocator, one thread: allocations of Dedup (pass 2) over the
# first 1.5 and 3 Mb of chr20_10M cut from the bench BAM, in UMI mode and
# without UMIs; their difference per read is what a read costs once warm.
gcc -O2 -shared -fPIC -o "$T/malloc_count.so" bench/malloc_count.c
for end in 1500000 3000000; do
  samtools view -b -o "$T/s$end.bam" "$IN" "chr20_10M:1-$end" && samtools index "$T/s$end.bam"
  "$DRIVER" -t 8 -i "$T/s$end.bam" --algo LocusCollector --umi_tag RX --umi_ecc_dist 0 "$T/us$end.txt.gz" 2>/dev/null
  "$DRIVER" -t 8 -i "$T/s$end.bam" --algo LocusCollector "$T/ps$end.txt.gz" 2>/dev/null
done
allocs() {  # allocs u|p END: allocations and reads of the slice to END
  MALLOC_COUNT_OUT="$T/count.txt" LD_PRELOAD="$T/malloc_count.so" "$DRIVER" -t 1 -i "$T/s$2.bam" --algo Dedup \
    --score_info "$T/$1s$2.txt.gz" "$T/count.bam" > /dev/null 2>&1
  echo "$(cat "$T/count.txt") $(samtools view -c "$T/s$2.bam")"
}
for mode in u p; do
  read -r y1 r1 <<< "$(allocs $mode 1500000)"
  read -r y2 r2 <<< "$(allocs $mode 3000000)"
  awk -v m="$mode" -v y1="$y1" -v r1="$r1" -v y2="$y2" -v r2="$r2" 'BEGIN {
    printf "dedup_%s_pass2_t1_allocations_per_read_warm %.4f (%d -> %d over reads %d -> %d)\n",
      m == "u" ? "umi" : "no_umi", (y2 - y1) / (r2 - r1), y1, y2, r1, r2 }'
done
